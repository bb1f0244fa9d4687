// One fuzz input is one request line (line feeds included: the handler must
// cope with whatever bytes a line holds). Only inert commands run (they
// neither change nor read the state of the machine), plus an echo of the
// arguments:
// lines naming any other command are skipped, so that fuzzing never powers
// the machine off or writes files, and every input gives the same result on
// every run. Each line must be answered by exactly one reply line: empty
// (a value JSON cannot carry) or a JSON object holding "res" or "err".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/tr_cmd.h"
#include "core/tr_id.h"
#include "core/tr_json.h"
#include "guarded_input.h"
#include "request.h"

namespace {

TRResult echoArgs(const char *, const TRValue &args) { return args; }

constexpr TRCmd kFuzzCommands[] = {{"fuzz_echo", echoArgs, "Echoes its arguments", kTRCmdInert}};

// The command a line names, read as the handler reads it.
std::optional<std::string> commandName(std::string_view line) {
  if (line.empty()) return std::nullopt;
  if (line.front() != '{') return std::string(line.substr(0, line.find('?')));
  TRValue request;
  std::string fault;
  if (!TRJsonParse(line, request, fault)) return std::nullopt;
  const TRValue *name = request.find(id_name);
  if (!name || !name->isString()) return std::nullopt;
  return name->string();
}

bool mayRun(std::string_view name) {
  const TRCmd *command = TRCmdFind(name);
  return !command || (command->flags & kTRCmdInert);
}

// Replies go to an anonymous file behind standard output.
std::string takeReplies() {
  if (std::fflush(stdout) != 0) std::abort();
  off_t size = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0 && pread(STDOUT_FILENO, out.data(), out.size(), 0) != size) std::abort();
  std::rewind(stdout);
  if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
  return out;
}

// Set up at the first input, after the fuzzer has arranged its own output.
bool captureReplies() {
  int fd = memfd_create("replies", MFD_CLOEXEC);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) std::abort();
  close(fd);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TRCmdSetTestCommands(kFuzzCommands);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool capturing = captureReplies();
  (void)capturing;
  static GuardedInput input;
  std::string_view line = input.copy(data, size);
  if (auto name = commandName(line); name && !mayRun(*name)) return 0;
  TRHandleLine(line.data(), line.size());
  std::string reply = takeReplies();
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
  reply.pop_back();
  if (reply.empty()) return 0;
  TRValue value;
  std::string fault;
  if (!TRJsonParse(reply, value, fault) || !value.isObject() || value.members().size() != 1) std::abort();
  const TRValue *err = value.find(id_err);
  if (!value.find(id_res) && !(err && err->isString())) std::abort();
  return 0;
}
