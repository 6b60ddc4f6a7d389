// Entry point only: start-up lives in app/startup.
#include "app/startup.h"

int main(int argc, char** argv) { return corvel::run_main(argc, argv); }
