#include "platform/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <mutex>

#include "platform/files.h"

namespace corvel {

namespace {

FcConfig* config() {
  static std::once_flag once;
  static FcConfig* loaded = nullptr;
  std::call_once(once, [] {
    loaded = FcInitLoadConfigAndFonts();
    // Given back at the process's end, with fontconfig's own caches.
    std::atexit([] {
      if (loaded) FcConfigDestroy(loaded);
      FcFini();
    });
  });
  return loaded;
}

}  // namespace

std::optional<std::string> system_font_for(char32_t c) {
  FcConfig* fc = config();
  if (fc == nullptr) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcCharSetDestroy(wanted);
  FcConfigSubstitute(fc, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(fc, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<std::string> id;
  FcChar8* file = nullptr;
  FcCharSet* has = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
      FcCharSetHasChar(has, static_cast<FcChar32>(c))) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    id = std::to_string(index) + ":" + reinterpret_cast<const char*>(file);
  }
  FcPatternDestroy(match);
  return id;
}

std::optional<SystemFont> load_system_font(const std::string& id) {
  // "<index>:<path>"
  const auto colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto bytes = read_file(id.substr(colon + 1));
  if (!bytes) return std::nullopt;
  SystemFont font;
  font.bytes.assign(bytes->begin(), bytes->end());
  font.index = std::atoi(id.substr(0, colon).c_str());
  return font;
}

}  // namespace corvel
