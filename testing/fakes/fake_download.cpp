/*
 * Makes a fresh temporary folder and gives it to a Python server as its root, so whatever Add()
 * writes there can be fetched through the running peer. If the folder cannot be made, no process
 * starts and the error is kept for StartError(); tests check Ok() before using the rest.
 */
#include "testing/fakes/fake_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"

namespace fakes {

FakeDownload::FakeDownload(std::vector<std::string> flags) {
  char tmpl[] = "/tmp/vyx-fake-download-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    start_error_ = "mkdtemp failed";
    return;
  }
  root_ = tmpl;
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_download.py", "--root",
                                   root_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("--exit-on-stdin-eof");
  peer_ = std::make_unique<PeerProcess>(std::move(argv), PeerProcess::Stream::kStdout, "PORT");
}

FakeDownload::~FakeDownload() {
  peer_.reset();  // before its folder goes
  if (!root_.empty()) (void)base::RemoveAll(root_);
}

void FakeDownload::Add(const std::string& rel, const std::string& data) const {
  std::string path = root_ + "/" + rel;
  base::Status st = base::MkdirAll(base::DirName(path));
  // Runs only once the folders exist; st keeps the first error, so one failed Add() gives one
  // report.
  if (st) st = base::WriteFileAtomic(path, data, 0644);
  if (!st) ADD_FAILURE() << "fake download: " << st.error().Message();
}

}  // namespace fakes
