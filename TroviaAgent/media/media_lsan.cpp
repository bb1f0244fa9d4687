// Leak-checker suppressions for sanitizer builds: GIO builds its shared MIME
// database once, on the first content-type question, and never frees it;
// the library is built without frame pointers, so its stacks can only be
// matched by the library's name. Weak, so another module may provide its
// own list instead.
extern "C" __attribute__((weak, used)) const char *__lsan_default_suppressions() {
  return "leak:libgio-2.0.so\n";
}
