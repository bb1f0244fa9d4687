// A separate program on the other end of the transport:
//   notify_peer post COUNT NAME   posts NAME COUNT times ({"index": i}) and
//                                 exits at once; prints the error and exits 2
//                                 when a post fails
//   notify_peer observe NAME      observes NAME, prints "ready", then one
//                                 line per notification, until killed or
//                                 its input ends; each input line is posted
//                                 as a notification name, answered with
//                                 "posted" or the error
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <glib-unix.h>
#include <unistd.h>

#include "trovia/notify.h"

namespace {

// Posts each whole line read from standard input; ends the loop at its end.
gboolean onInput(gint fd, GIOCondition, gpointer data) {
  static std::string pending;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
  }
  pending.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    std::string name = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    trovia::Error error;
    if (trovia::PostNotification(name, nullptr, &error))
      std::printf("posted\n");
    else
      std::printf("%s\n", error.description.c_str());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 4 && std::strcmp(argv[1], "post") == 0) {
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "index", g_variant_new_int32(i));
      trovia::Error error;
      if (!trovia::PostNotification(argv[3], g_variant_builder_end(&b), &error)) {
        std::printf("%s\n", error.description.c_str());
        return 2;
      }
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "observe") == 0) {
    trovia::Error error;
    auto observer = trovia::NotificationObserver::Create(
        argv[2], [](const std::string &name, GVariant *) { std::printf("got %s\n", name.c_str()); }, &error);
    if (!observer) {
      std::printf("%s\n", error.description.c_str());
      return 2;
    }
    std::printf("ready\n");
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(0, G_IO_IN, onInput, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
  }
  std::fprintf(stderr, "usage: notify_peer post COUNT NAME | observe NAME\n");
  return 64;
}
