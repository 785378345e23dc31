// The model page's loop, keys and settings changes. Drawing is in model_page_paint.cpp.
#include "vyx-harness/tui/model_page.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"
#include "vyx-harness/config/address_secret.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/tui/display.h"

namespace vyx::tui {

using term::Key;
namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(15);
const char* const kAddRow = "＋ 添加提供商";
const char* const kActionRows[] = {"⟳ 重新获取（以服务端为准）", "✎ 输入模型名", "🗑 删除这个提供商"};

FormState NewForm(std::vector<std::string> labels) {
  FormState form;
  for (std::string& label : labels) form.fields.push_back(FormField{std::move(label), Editor{}, false});
  return form;
}

}  // namespace

// Each turn of the loop paints, then takes at most one thing: an input event, a finished fetch or
// a resize. Only when all three are empty does it block on the wake queue, so a change made by any
// of them is drawn before the page waits.
base::Status RunModelPage() {
  // One slot is enough, because a token only means "look again". A signal sent while the slot is
  // full is dropped, but the token already there makes the next Recv return and the loop polls
  // every source.
  auto wake = std::make_shared<base::Chan<char>>(1);
  // The lambda shares ownership of the queue, so a detached fetch can still signal after this
  // function has returned.
  auto signal = [wake] { (void)wake->TrySend(0); };
  term::Screen screen(1);
  screen.SetOnResize(signal);
  if (auto started = screen.Start(false); !started) {
    return base::Err(base::Error::WithCause("进入全屏失败: " + started.error().Message(), started.error()));
  }
  std::unique_ptr<term::Reader> reader = term::Reader::ReadInput(0, signal);
  ModelPage page(screen, signal);
  for (;;) {
    page.Paint();
    // Checked after Paint, not before: painting reads the settings file and can itself set the
    // quit flag through Load.
    if (page.Quit()) break;
    bool ended = false;
    if (auto ev = reader->TryNext(&ended)) {
      page.Handle(*ev);
      continue;
    }
    // Looked at only when no event came back, so an event returned together with the end of input
    // is still handled.
    if (ended) break;
    if (page.TakeFetched()) continue;
    if (screen.ResizeCh().TryRecv()) continue;
    (void)wake->Recv(base::Context::Background());  // never fails: the queue is not closed
  }
  reader->Close();
  screen.Stop();
  if (page.Failure()) return base::Err(*page.Failure());
  return base::Ok();
}

// The first error is kept and later ones do not replace it. A caller that gets nothing must return
// without going on, since the page is already set to quit and there are no settings to change.
std::optional<config::Settings> ModelPage::Load() {
  auto s = config::LoadFileForUpdate();
  if (s) return std::move(*s);
  if (!failure_) failure_ = s.error();
  quit_ = true;
  return std::nullopt;
}

void ModelPage::Handle(const term::Event& event) {
  if (const auto* key = std::get_if<term::KeyEv>(&event)) {
    OnKey(*key);
  } else if (const auto* paste = std::get_if<term::PasteEv>(&event)) {
    // A paste goes into the current field of whichever form is open; in the one-field model name
    // form cur stays 0. Without a form the paste is dropped.
    if (form_) form_->fields[size_t(form_->cur)].value.Insert(paste->text);
  }
}

void ModelPage::OnKey(const term::KeyEv& key) {
  if (key.key == Key::kCtrlC) {
    quit_ = true;
  } else if (mode_ == "models") {
    ModelsKey(key);
  } else if (mode_ == "providers") {
    ProvidersKey(key);
  } else if (mode_ == "input-model") {
    InputModelKey(key);
  } else if (mode_ == "delete-confirm") {
    DeleteKey(key);
  } else {
    // Whatever mode is left, such as "form:0", is a form mode and needs form_ to be set, since
    // FormKey dereferences it unchecked.
    FormKey(key);
  }
}

void ModelPage::ProvidersKey(const term::KeyEv& key) {
  std::vector<std::string> rows = ProviderRows();
  if (quit_) return;
  // The last row is the add row, so with two providers last is 2 and rows 0 and 1 are the
  // providers. ProviderRows always adds that row, so last is never negative.
  int last = static_cast<int>(rows.size()) - 1;
  if (key.key == Key::kUp) {
    sel_ = std::max(sel_ - 1, 0);
  } else if (key.key == Key::kDown) {
    sel_ = std::min(sel_ + 1, last);
  } else if (key.key == Key::kEnter && sel_ == last) {
    form_ = NewForm({"名称（如 deepseek）", "base_url（如 https://api.deepseek.com/v1）", "api_key（可空）"});
    form_->fields[2].secret = true;
    mode_ = "form:0";
    sel_ = 0;
  } else if (key.key == Key::kEnter && sel_ >= 0 && sel_ < last) {
    // The position is kept, not the name. It fits because ProviderRows and CurProvider both go
    // through SortedProviderNames.
    prov_idx_ = sel_;
    mode_ = "models";
    sel_ = 0;
    std::string provider = CurProvider();
    auto s = Load();
    if (!s) return;
    auto it = s->providers.find(provider);
    models_ = it == s->providers.end() ? std::vector<std::string>{} : it->second.models;
    FetchModels(provider);
  } else if (key.rune == U'q' || key.key == Key::kEsc) {
    quit_ = true;
  }
}

void ModelPage::ModelsKey(const term::KeyEv& key) {
  // The models come first and the three action rows follow. With two models, rows 0 and 1 are
  // models, 2 fetches again, 3 opens the name form and 4, which is n + 2, asks for the deletion.
  int n = static_cast<int>(models_.size());
  if (key.key == Key::kUp) {
    sel_ = std::max(sel_ - 1, 0);
  } else if (key.key == Key::kDown) {
    sel_ = std::min(sel_ + 1, n + 2);
  } else if (key.rune == U'r') {
    FetchModels(CurProvider());
  } else if (key.key == Key::kEsc) {
    mode_ = "providers";
    sel_ = 0;
  } else if (key.key == Key::kEnter && sel_ < n) {
    std::string provider = CurProvider();
    auto s = Load();
    if (!s) return;
    // The default is stored as "provider/model". ProviderRows and DeleteKey rely on that slash to
    // tell which provider it belongs to.
    s->default_model = provider + "/" + models_[size_t(sel_)];
    if (auto saved = s->Save(); !saved) {
      status_ = "保存失败: " + saved.error().Message();
      return;
    }
    quit_ = true;
  } else if (key.key == Key::kEnter && sel_ == n) {
    FetchModels(CurProvider());
  } else if (key.key == Key::kEnter && sel_ == n + 1) {
    mode_ = "input-model";
    form_ = NewForm({"模型名"});
  } else if (key.key == Key::kEnter && sel_ == n + 2) {
    mode_ = "delete-confirm";
  }
}

void ModelPage::InputModelKey(const term::KeyEv& key) {
  if (key.key == Key::kEsc) {
    mode_ = "models";
    form_.reset();
    return;
  }
  // This reference points into form_, so the form may only be reset once the field is no longer
  // used.
  Editor& field = form_->fields[0].value;
  if (key.key != Key::kEnter) {
    EditKey(field, key);
    return;
  }
  // A name of nothing but spaces adds nothing and simply leads back to the model list.
  std::string model = base::TrimSpace(field.Value());
  if (!model.empty()) {
    std::string provider = CurProvider();
    auto s = Load();
    if (!s) return;
    if (auto it = s->providers.find(provider); it != s->providers.end() && it->second.AddModel(model)) {
      (void)s->Save();  // like the other list changes, a failed save keeps the page going
    }
    models_.push_back(model);
    std::sort(models_.begin(), models_.end());
  }
  mode_ = "models";
  form_.reset();
}

void ModelPage::DeleteKey(const term::KeyEv& key) {
  if (key.rune == U'y' || key.rune == U'Y') {
    std::string provider = CurProvider();
    auto s = Load();
    if (!s) return;
    s->providers.erase(provider);
    // The slash is part of the prefix: deleting "ab" clears a default of "ab/m" but leaves "abc/m"
    // alone.
    if (base::HasPrefix(s->default_model, provider + "/")) s->default_model.clear();
    (void)s->Save();  // a failed deletion shows in the provider list, which is read afresh
    mode_ = "providers";
    sel_ = 0;
  } else if (key.rune == U'n' || key.rune == U'N' || key.key == Key::kEsc) {
    mode_ = "models";
  }
}

// Moving between fields stops at both ends. With three fields, Enter on the first two steps
// forward and on the third submits; a successful submit resets form_, so nothing here may touch it
// afterwards.
void ModelPage::FormKey(const term::KeyEv& key) {
  int last = static_cast<int>(form_->fields.size()) - 1;
  if (key.key == Key::kUp || key.key == Key::kShiftTab) {
    form_->cur = std::max(form_->cur - 1, 0);
  } else if (key.key == Key::kDown || key.key == Key::kTab) {
    form_->cur = std::min(form_->cur + 1, last);
  } else if (key.key == Key::kEsc) {
    mode_ = "providers";
    form_.reset();
  } else if (key.key == Key::kEnter && form_->cur < last) {
    ++form_->cur;
  } else if (key.key == Key::kEnter) {
    SubmitForm();
  } else {
    EditKey(form_->fields[size_t(form_->cur)].value, key);
  }
}

void ModelPage::SubmitForm() {
  std::string name = base::TrimSpace(form_->fields[0].value.Value());
  std::string base_url = base::TrimSpace(form_->fields[1].value.Value());
  std::string key = base::TrimSpace(form_->fields[2].value.Value());
  if (name.empty() || base_url.empty()) {
    status_ = "名称与 base_url 不能为空";
    return;
  }
  auto s = Load();
  if (!s) return;
  // Creates the entry or returns the existing one, so submitting a known name updates that
  // provider and leaves its model list as it was.
  config::Provider& p = s->providers[name];
  // A stored key stays only with its address: a new address without a key of its own gets none.
  p.api_key = key.empty() ? config::SecretFor(p.api_key, p.base_url, base_url) : key;
  // Must come after the key is chosen, because SecretFor is given the old address still held in p
  // along with the new one.
  p.base_url = base_url;
  // On failure the form stays open with its text, so Enter can try the save again.
  if (auto saved = s->Save(); !saved) {
    status_ = "保存失败: " + saved.error().Message();
    return;
  }
  mode_ = "providers";
  form_.reset();
  status_ = "已添加 " + name + "（回车进入选择默认模型）";
}

std::vector<std::string> ModelPage::ProviderRows() {
  std::vector<std::string> rows;
  if (auto s = Load()) {
    for (const std::string& name : s->SortedProviderNames()) {
      const config::Provider& p = s->providers.at(name);
      bool is_default = base::HasPrefix(s->default_model, name + "/");
      rows.push_back(fmt::format("{}{} — [{}]（{} 个模型）", is_default ? "* " : "  ", DisplayLine(name),
                                 DisplayLine(p.base_url), p.models.size()));
    }
  }
  rows.push_back(kAddRow);
  return rows;
}

std::vector<std::string> ModelPage::ModelRows() const {
  std::vector<std::string> rows = models_;
  for (const char* row : kActionRows) rows.push_back(row);
  return rows;
}

// Turns prov_idx_ into a name using the file as it is now. The result is empty when the settings
// cannot be loaded or the index is past the list.
std::string ModelPage::CurProvider() {
  auto s = Load();
  if (!s) return "";
  std::vector<std::string> names = s->SortedProviderNames();
  if (prov_idx_ < 0 || prov_idx_ >= static_cast<int>(names.size())) return "";
  return names[size_t(prov_idx_)];
}

void ModelPage::FetchModels(const std::string& name) {
  auto s = Load();
  if (!s) return;
  auto it = s->providers.find(name);
  if (it == s->providers.end()) return;  // removed by another writer meanwhile
  // Set only after both lookups have succeeded, so the progress line never shows without a task
  // that will report back.
  fetching_ = true;
  fetch_err_.clear();
  // A new queue: the result of a fetch still under way goes to its own queue, which nobody reads.
  auto ch = std::make_shared<base::Chan<FetchResult>>(1);
  fetch_ch_ = ch;
  std::thread([ch, wake = wake_, name, provider = it->second] {
    auto client = llm::NewFromProvider(name, provider, "");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kFetchTimeout);
    auto ids = client->Models(ctx);
    cancel();
    FetchResult result;
    if (ids) result.models = std::move(*ids);
    else result.err = ids.error().Message();
    (void)ch->TrySend(std::move(result));  // capacity 1, one send: never waits
    // Woken after the result is queued. The other way round, the loop could poll too early, find
    // nothing and go back to waiting.
    wake();
  }).detach();
}

// The queue is dropped once its single result is taken. A failed fetch changes only the error
// text, and the models already listed stay.
bool ModelPage::TakeFetched() {
  if (!fetch_ch_) return false;
  std::optional<FetchResult> result = fetch_ch_->TryRecv();
  if (!result) return false;
  fetch_ch_.reset();
  fetching_ = false;
  if (!result->err.empty()) {
    fetch_err_ = result->err;
    return true;
  }
  fetch_err_.clear();
  models_ = ApplyFetched(result->models);
  // Keeps the selection within the new list, or at 0 when it is empty: no models gives min(sel_,
  // -1) = -1, raised to 0, which is then the first action row.
  sel_ = std::max(std::min(sel_, static_cast<int>(models_.size()) - 1), 0);
  return true;
}

// Fetched ids keep their order and stored names missing from them are appended, so names typed by
// hand survive. Fetched {a, c} with stored {b, c} gives {a, c, b}. If the settings or the provider
// are gone, the ids are returned unsaved.
std::vector<std::string> ModelPage::ApplyFetched(const std::vector<std::string>& ids) {
  std::string provider = CurProvider();
  auto s = Load();
  if (!s) return ids;
  auto it = s->providers.find(provider);
  if (it == s->providers.end()) return ids;
  std::vector<std::string> merged = ids;
  for (const std::string& m : it->second.models) {
    if (std::find(ids.begin(), ids.end(), m) == ids.end()) merged.push_back(m);
  }
  it->second.models = merged;
  (void)s->Save();  // the merged list still shows; the next successful fetch saves again
  return merged;
}

}  // namespace vyx::tui
