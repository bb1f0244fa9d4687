// Leak-checker suppressions for this test program: the agent's own list
// (GIO's shared MIME database, built once and never freed) and the HEVC
// encoder that makes the HEIF fixtures, which keeps allocations of its own
// for the life of the process.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() {
  return "leak:libgio-2.0.so\nleak:libx265.so\nleak:libheif.so\n";
}
