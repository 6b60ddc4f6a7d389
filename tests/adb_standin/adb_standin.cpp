// Stands in for adb in the tests, on both targets. With CORVEL_ADB_STANDIN_DIR
// set, every invocation appends its arguments to calls.log there (each in
// square brackets, separated by a blank); "devices" prints devices.txt from
// there, "version" a version line. Modes for the child-process tests:
// "--echo-args" prints each argument on a line of its own in angle brackets,
// "--flood N" writes N bytes to each output (interleaved) and exits with 3,
// "--count-stdin" prints how many bytes standard input held.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string read_all(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* dir = std::getenv("CORVEL_ADB_STANDIN_DIR")) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " [" : "[") + args[i] + "]";
    if (FILE* f = std::fopen((std::string(dir) + "/calls.log").c_str(), "ab")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
    if (args.size() == 1 && args[0] == "devices") {
      const std::string listing = read_all(std::string(dir) + "/devices.txt");
      std::fwrite(listing.data(), 1, listing.size(), stdout);
      std::fputs("* daemon started successfully\n", stderr);
      return 0;
    }
  }
  if (args.size() == 1 && args[0] == "version") {
    std::puts("Android Debug Bridge version 1.0.41 (stand-in)");
    return 0;
  }
  if (!args.empty() && args[0] == "--echo-args") {
    for (std::size_t i = 1; i < args.size(); ++i) std::printf("<%s>\n", args[i].c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "--flood") {
    const long total = std::atol(args[1].c_str());
    const std::string out_chunk(4096, 'o'), err_chunk(4096, 'e');
    for (long done = 0; done < total; done += 4096) {
      const std::size_t n = static_cast<std::size_t>(total - done < 4096 ? total - done : 4096);
      std::fwrite(err_chunk.data(), 1, n, stderr);
      std::fwrite(out_chunk.data(), 1, n, stdout);
    }
    return 3;
  }
  if (args.size() == 1 && args[0] == "--count-stdin") {
    std::size_t n = 0;
    while (std::fgetc(stdin) != EOF) ++n;
    std::printf("%zu\n", n);
    return 0;
  }
  return 0;
}
