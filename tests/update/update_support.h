// Real parts for the updater's tests: the web server of web_server.h,
// signing keys, small bundles and archives of them, and a
// private package database with a Trovia package installed in it.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "web_server.h"

namespace trovia::test {

struct TestKey {
  std::string publicKey, secretKey;  // base64
  static TestKey make();
};
// The base64 signature of a file.
std::string signFile(const TestKey &key, const std::string &path);
// An appcast with one item; a negative length or empty signature is left out.
QByteArray feedWith(const QString &version, const QString &url, qint64 length, const std::string &signature);

// The Info.ini text of a bundle of `version` (and its key).
std::string bundleInfo(const std::string &version, const std::string &publicKey, const std::string &extra = {});
// A small bundle: Info.ini and a Trovia program made of `program` (a script).
void makeSmallBundle(const std::string &dir, const std::string &version, const std::string &publicKey,
                     const std::string &program = "#!/bin/sh\nexit 0\n");
// A tar archive of `bundleDir` under the top folder "Trovia/" (links
// followed when `dereference`).
void tarBundle(const std::string &bundleDir, const std::string &archive, bool dereference = false);

// Names in a folder, sorted.
std::vector<std::string> listFolder(const std::string &dir);
std::string fileText(const std::string &path);
qint64 fileSize(const std::string &path);

// A private package database at `root` with the package "trovia" of
// `version` installed: /opt/Trovia with Info.ini, the install script and
// TroviaUpdate.
class PackageRoot {
 public:
  explicit PackageRoot(const TestKey &key);
  std::string root() const { return (dir_.path() / "root").string(); }
  std::string bundle() const { return root() + "/opt/Trovia"; }
  // Builds a package file of `name` and `version` (same layout).
  std::string buildPackage(const std::string &name, const std::string &version, const std::string &file);
  std::string installedVersion() const;
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  const TestKey &key_;
};

}  // namespace trovia::test
