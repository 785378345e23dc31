// The model configuration page of `vyxh model`: a full-screen page over standard input and output
// that lists the configured providers, adds one through a three-field form, shows a provider's
// models (the stored list at once, then the list the provider reports on its models route, merged
// into the stored one and saved), sets the default model, adds a model name by hand and deletes a
// provider.
//
// The page keeps no copy of the settings: every list it draws and every change it makes reads the
// settings file afresh, and every change is saved at once. A settings file that cannot be read or
// parsed ends the page with that error (after the screen is restored) and nothing is written over
// it. Foreign text (provider names, base URLs, model ids, errors) is drawn through DisplayLine.
//
// Run from the main thread; the page's state belongs to its own loop. Model fetches run on detached
// tasks that hold copies of what they use; a fetch that a newer one superseded is never read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/term/input.h"
#include "vyx-harness/term/screen.h"
#include "vyx-harness/tui/editor.h"

namespace vyx::tui {

// Runs the page until the user leaves it (no error), the input ends (no error), the screen cannot
// start ("进入全屏失败: cause") or the settings file cannot be read or parsed (that error).
base::Status RunModelPage();

// Draws items as a list scrolled to keep sel in view: at most max_rows rows including the "↑ …" /
// "↓ …" markers, the selected row marked "❯ ", each item cut to width - 4 display columns.
void ScrollList(const std::function<void(std::string)>& emit, const std::vector<std::string>& items, int sel,
                int max_rows, int width);

struct FormField {
  std::string label;
  Editor value;
  bool secret = false;  // drawn as one "•" per character
};

struct FormState {
  std::vector<FormField> fields;
  int cur = 0;
};

struct FetchResult {
  std::vector<std::string> models;
  std::string err;  // empty on success
};

class ModelPage {
 public:
  // wake is signalled by the page's fetch tasks when a result is ready.
  ModelPage(term::Screen& screen, std::function<void()> wake) : scr_(screen), wake_(std::move(wake)) {}

  void Handle(const term::Event& event);
  // Takes the result of the current fetch when there is one; true when it did.
  bool TakeFetched();
  // Draws the frame.
  void Paint();

  bool Quit() const { return quit_; }
  // The read or parse error that ended the page, if any.
  const std::optional<base::Error>& Failure() const { return failure_; }

 private:
  void OnKey(const term::KeyEv& key);
  void ProvidersKey(const term::KeyEv& key);
  void ModelsKey(const term::KeyEv& key);
  void InputModelKey(const term::KeyEv& key);
  void DeleteKey(const term::KeyEv& key);
  void FormKey(const term::KeyEv& key);
  void SubmitForm();

  // The settings read afresh; on failure the page ends with the error and nothing is returned.
  std::optional<config::Settings> Load();
  std::vector<std::string> ProviderRows();
  std::vector<std::string> ModelRows() const;
  std::string CurProvider();
  void FetchModels(const std::string& name);
  std::vector<std::string> ApplyFetched(const std::vector<std::string>& ids);
  std::vector<std::string> StatusLines() const;

  term::Screen& scr_;
  const std::function<void()> wake_;

  std::string mode_ = "providers";
  int prov_idx_ = 0;
  int sel_ = 0;
  std::vector<std::string> models_;
  bool fetching_ = false;
  std::string fetch_err_;
  std::optional<FormState> form_;
  std::string status_;
  bool quit_ = false;
  std::shared_ptr<base::Chan<FetchResult>> fetch_ch_;
  std::optional<base::Error> failure_;
};

}  // namespace vyx::tui
