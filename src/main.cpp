// Entry point only: start-up lives in server/startup.
#include "server/startup.h"

int main(int argc, char** argv) { return corvel::run_main(argc, argv); }
