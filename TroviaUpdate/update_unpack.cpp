#include "update_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "trovia/unique_fd.h"

namespace trovia::update {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The member's path inside the bundle ("" for the top folder itself), or
// no value when it lies outside "Trovia/" or climbs with "..".
std::optional<std::string> bundleRelative(const char *name) {
  if (!name || name[0] == '/') return std::nullopt;
  auto parts = components(name);
  if (parts.empty() || parts[0] != kArchiveTopFolder) return std::nullopt;
  std::string rel;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

// What has been unpacked so far, by bundle-relative path.
struct Unpacked {
  std::set<std::string> folders{""};  // the top folder is `dest` itself
  std::set<std::string> files;        // regular files
  std::set<std::string> links;        // symbolic links

  // A member at `rel` was written: its folders above exist now.
  void add(const std::string &rel, char kind) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      folders.insert(rel.substr(0, slash));
    (kind == 'd' ? folders : kind == 'l' ? links : files).insert(rel);
  }
};

// Whether a symbolic link at `rel` (inside the bundle) pointing at `target`
// resolves inside the bundle. The target is followed one name at a time
// from the link's folder against what is already unpacked: every name it
// passes through must be a real folder there, not a link (which would move
// the walk elsewhere, as "s -> ." and then "u -> s/.." would) and not
// something still to come. Only the last name may be anything; if that is a
// link too, it was checked the same way. Nothing can later take the place
// of a folder passed through, since members never replace what exists.
bool linkStaysInside(const std::string &rel, const char *target, const Unpacked &done) {
  if (!target || !*target || target[0] == '/') return false;
  std::vector<std::string> at;  // the folder the walk is in
  for (std::string_view part : components(rel)) at.emplace_back(part);
  at.pop_back();
  auto parts = components(target);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.emplace_back(parts[i]);
    }
    if (i + 1 == parts.size()) break;
    std::string path;
    for (const std::string &name : at) path += (path.empty() ? "" : "/") + name;
    if (!done.folders.count(path)) return false;
  }
  return true;
}

}  // namespace

bool unpackBundle(const std::string &archivePath, const std::string &dest, trovia::Error *error) {
  auto fail = [&](const std::string &why) {
    trovia::SetError(error, why);
    return false;
  };
  // Members are written by relative names from inside `dest`, so that the
  // writer's own checks (no "..", no absolute names, no writing through a
  // symbolic link) hold for every path it is given.
  {
    trovia::UniqueFd destFd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destFd || fchdir(destFd.get()) != 0) return fail(dest + ": cannot enter the folder");
  }

  ReadArchive in(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  for (auto filter : {archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
                      archive_read_support_filter_xz})
    filter(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(archive_error_string(in.get()) ? archive_error_string(in.get()) : "not an archive");

  WriteArchive out(archive_write_disk_new(), archive_write_free);
  // Without ARCHIVE_EXTRACT_PERM and _OWNER, modes are masked by the umask
  // and set-id bits are dropped.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  bool sawInfo = false;
  int members = 0;
  Unpacked unpacked;
  for (;;) {
    archive_entry *entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(std::string("archive: ") + (archive_error_string(in.get()) ?: "unreadable"));
    ++members;
    const char *name = archive_entry_pathname(entry);
    auto rel = bundleRelative(name);
    if (!rel) return fail(std::string("member outside the bundle: ") + (name ? name : "(none)"));
    if (rel->empty()) continue;  // the top folder is `dest` itself

    const char *hardlink = archive_entry_hardlink(entry);
    char kind = 'f';
    if (hardlink) {
      // Only to a regular file already unpacked: a hard link to a symbolic
      // link would be that link in another folder, where its relative
      // target points elsewhere.
      auto to = bundleRelative(hardlink);
      if (!to || to->empty()) return fail(std::string("hard link out of the bundle: ") + name);
      if (!unpacked.files.count(*to)) return fail(std::string("hard link to no unpacked file: ") + name);
      archive_entry_set_hardlink(entry, to->c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
          kind = 'd';
          break;
        case AE_IFREG:
          break;
        case AE_IFLNK:
          kind = 'l';
          if (!linkStaysInside(*rel, archive_entry_symlink(entry), unpacked))
            return fail(std::string("symbolic link out of the bundle: ") + name);
          break;
        default:
          return fail(std::string("not a file, folder or link: ") + name);
      }
    }
    archive_entry_set_pathname(entry, rel->c_str());
    if (*rel == "Contents/Info.ini") sawInfo = true;

    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(*rel + ": " + (archive_error_string(out.get()) ?: "cannot be written"));
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void *block;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return fail(*rel + ": " + (archive_error_string(out.get()) ?: "cannot be written"));
      }
      if (r != ARCHIVE_EOF)
        return fail(std::string("archive: ") + (archive_error_string(in.get()) ?: "truncated"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(*rel + ": " + (archive_error_string(out.get()) ?: "cannot be written"));
    unpacked.add(*rel, kind);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail(archive_error_string(out.get()) ?: "cannot finish writing");
  if (members == 0) return fail("the archive is empty");
  if (!sawInfo) return fail("the archive holds no Trovia/Contents/Info.ini");
  return true;
}

}  // namespace trovia::update
