// The desktop's search index: the items in a store of the program's own,
// one file in the data folder with the items grouped by domain, and
// org.gnome.Shell.SearchProvider2 on the session bus, through which the
// desktop's search finds them (GetInitialResultSet, GetSubsearchResultSet,
// GetResultMetas) and opens one (ActivateResult) or takes a search to the
// program (LaunchSearch). Store operations run one at a time on a thread of
// their own, which also runs their completions; the bus has a thread with a
// main context of its own.
#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>

#include "json/record.hpp"
#include "glib/bus_thread.hpp"
#include "glib/gobject_ptr.hpp"
#include "platform/search_index/search_index.hpp"
#include "platform/system_thread.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/unusable_file.hpp"

namespace selka::platform::search_index {

namespace {

constexpr const char* kInterface = "org.gnome.Shell.SearchProvider2";
// The program's icon in the desktop's theme, shown beside each result.
constexpr const char* kIconName = "com.drennet.selka";

constexpr const char* kXml = R"(<node><interface name="org.gnome.Shell.SearchProvider2">
<method name="GetInitialResultSet"><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
<method name="GetSubsearchResultSet"><arg type="as" name="previous_results" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
<method name="GetResultMetas"><arg type="as" name="identifiers" direction="in"/><arg type="aa{sv}" name="metas" direction="out"/></method>
<method name="ActivateResult"><arg type="s" name="identifier" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="LaunchSearch"><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
</interface></node>)";

// ---- the store's file -----------------------------------------------------------

json::Value item_json(const Item& item) {
  json::Value v = json::Value::object();
  v["id"] = item.unique_identifier;
  v["title"] = item.title;
  v["display_name"] = item.display_name;
  v["description"] = item.content_description ? json::Value(*item.content_description) : json::Value(nullptr);
  v["keywords"] = item.keywords;
  v["phone_numbers"] = item.phone_numbers;
  return v;
}

// {"domains": {domain: [item, ...], ...}}, the domains in the order their
// first item was stored.
std::string store_text(const std::vector<Item>& items) {
  json::Value domains = json::Value::object();
  for (const auto& item : items) {
    if (!domains.contains(item.domain_identifier)) domains[item.domain_identifier] = json::Value::array();
    domains[item.domain_identifier].push_back(item_json(item));
  }
  json::Value doc = json::Value::object();
  doc["domains"] = std::move(domains);
  return json::write_pretty(doc);
}

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

constexpr std::string_view kFallback = "the desktop's search finds none of the page's items until it indexes them again";

// What a store file holds; a file that cannot be read holds nothing (said
// in one line), and the next change writes a sound one, the other kept
// aside first.
std::vector<Item> read_store(const std::filesystem::path& path) {
  std::vector<Item> items;
  auto text = util::read_stored_file(path, kStoreFileLimit, kFallback);
  if (!text) return items;
  auto doc = json::parse(text->text);
  if (!doc || !doc->is_object() || !doc->contains("domains") || !(*doc)["domains"].is_object()) {
    util::report_unusable_file(path, text->file, doc ? std::string("no object of domains") : doc.error(), kFallback);
    return items;
  }
  util::forget_unusable_file(path);
  for (auto it = (*doc)["domains"].begin(); it != (*doc)["domains"].end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const auto& e : it.value()) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
      Item item;
      item.domain_identifier = it.key();
      item.unique_identifier = e["id"].get<std::string>();
      if (e.contains("title") && e["title"].is_string()) item.title = e["title"].get<std::string>();
      if (e.contains("display_name") && e["display_name"].is_string())
        item.display_name = e["display_name"].get<std::string>();
      if (e.contains("description") && e["description"].is_string())
        item.content_description = e["description"].get<std::string>();
      if (e.contains("keywords")) item.keywords = texts(e["keywords"]);
      if (e.contains("phone_numbers")) item.phone_numbers = texts(e["phone_numbers"]);
      items.push_back(std::move(item));
    }
  }
  return items;
}

// The strings of the parameters' array at `index`.
std::vector<std::string> strings_of(GVariant* parameters, gsize index) {
  const glib::VariantPtr array(g_variant_get_child_value(parameters, index));
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array.get());
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

GVariant* string_array(const std::vector<std::string>& values) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& v : values) g_variant_builder_add(&b, "s", v.c_str());
  return g_variant_builder_end(&b);
}

using NodeInfoPtr = glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref>;

class Desktop final : public DesktopIndex {
 public:
  Desktop(std::optional<std::filesystem::path> store_path, std::optional<std::string> address)
      : store_path_(std::move(store_path)), bus_thread_("selka-search", G_BUS_TYPE_SESSION, std::move(address)) {}

  void start() {
    const bool started = bus_thread_.start([this](GDBusConnection* bus) { return serve(bus); },
                                           [this](GDBusConnection* bus) { withdraw(bus); });
    if (!started || !bus_thread_.wait_ready()) {
      std::lock_guard lock(m_);
      bus_done_ = true;
    }
    cv_.notify_all();
  }

  bool is_indexing_available() override { return path().has_value(); }

  // Every change replaces the store through a new file beside it, so a
  // folder that cannot take a new file cannot keep the items: one is made
  // and removed again to find out.
  std::optional<std::string> write_problem() override {
    auto p = path();
    if (!p) return "no data folder for the search items";
    const std::filesystem::path folder = p->parent_path();
    if (auto made = util::ensure_dir(folder, 0700); !made)
      return folder.string() + ": " + util::os_error_text(made.error());
    std::string probe = (folder / ("." + p->filename().string() + ".probe.XXXXXX")).string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return folder.string() + ": " + util::os_error_text(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
  }

  bool is_served() override {
    std::lock_guard lock(m_);
    return served_;
  }

  bool wait_served(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return served_ || bus_done_ || name_lost_; });
    return served_;
  }

  std::vector<Item> items() override {
    std::lock_guard lock(m_);
    return current_items();
  }

  void delete_domains(std::vector<std::string> domains, Completion done) override {
    change(std::move(done), [domains = std::move(domains)](std::vector<Item>& items) {
      const std::set<std::string> gone(domains.begin(), domains.end());
      std::erase_if(items, [&](const Item& i) { return gone.contains(i.domain_identifier); });
    });
  }

  void index_items(std::vector<Item> items, Completion done) override {
    change(std::move(done), [added = std::move(items)](std::vector<Item>& items) mutable {
      // A unique identifier names one item: a later one replaces it.
      for (auto& item : added) {
        std::erase_if(items, [&](const Item& i) { return i.unique_identifier == item.unique_identifier; });
        items.push_back(std::move(item));
      }
    });
  }

  void delete_all(Completion done) override {
    change(std::move(done), [](std::vector<Item>& items) { items.clear(); });
  }

 private:
  std::optional<std::filesystem::path> path() const {
    if (store_path_) return store_path_;
    auto dir = util::application_data_dir();
    if (!dir) return std::nullopt;
    return *dir / kStoreFileName;
  }

  // With m_ held: the items of the store at the path named now (read again
  // when the path moved, as when HOME changes).
  std::vector<Item>& current_items() {
    auto p = path();
    if (!loaded_ || p != loaded_path_) {
      items_ = p ? read_store(*p) : std::vector<Item>{};
      loaded_path_ = std::move(p);
      loaded_ = true;
    }
    return items_;
  }

  // On the store's thread: the change is made to a copy, written whole, and
  // kept only once the file holds it; the completion hears a failure.
  void change(Completion done, std::function<void(std::vector<Item>&)> edit) {
    ops_.post([this, done = std::move(done), edit = std::move(edit)] {
      std::optional<std::string> error;
      {
        std::lock_guard lock(m_);
        auto p = path();
        if (!p) {
          error = "no data folder for the search items";
        } else {
          std::vector<Item> next = current_items();
          edit(next);
          auto written = util::write_stored_file(*p, store_text(next), 0600, 0700, kStoreFileLimit);
          if (!written) error = util::os_error_text(written.error());
          else items_ = std::move(next);
        }
      }
      if (done) done(error);
    });
  }

  // Bus thread, from setup: the provider's object, then its name; false
  // when either cannot be had (what was taken is given back here).
  bool serve(GDBusConnection* bus) {
    const NodeInfoPtr node(g_dbus_node_info_new_for_xml(kXml, nullptr));
    static const GDBusInterfaceVTable vtable{&Desktop::on_method, nullptr, nullptr, {}};
    if (node)
      registration_ = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, this,
                                                        nullptr, nullptr);
    if (registration_)
      owner_ = g_bus_own_name_on_connection(bus, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            &Desktop::on_name_acquired, &Desktop::on_name_lost, this, nullptr);
    if (owner_) return true;
    withdraw(bus);
    return false;
  }

  // Bus thread, once it stops serving.
  void withdraw(GDBusConnection* bus) {
    {
      std::lock_guard lock(m_);
      served_ = false;
      bus_done_ = true;
    }
    cv_.notify_all();
    if (owner_) g_bus_unown_name(std::exchange(owner_, 0));
    if (registration_) g_dbus_connection_unregister_object(bus, std::exchange(registration_, 0));
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    {
      std::lock_guard lock(d->m_);
      d->served_ = true;
    }
    d->cv_.notify_all();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    {
      std::lock_guard lock(d->m_);
      d->served_ = false;
      d->name_lost_ = true;
    }
    d->cv_.notify_all();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<Desktop*>(self)->answer(method, parameters, invocation);
  }

  void answer(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "GetInitialResultSet" || method == "GetSubsearchResultSet") {
      const bool sub = method == "GetSubsearchResultSet";
      const std::vector<std::string> terms = strings_of(parameters, sub ? 1 : 0);
      std::optional<std::set<std::string>> previous;
      if (sub) {
        auto prev = strings_of(parameters, 0);
        previous.emplace(prev.begin(), prev.end());
      }
      std::vector<std::string> found;
      {
        std::lock_guard lock(m_);
        if (!previous) {
          found = matching(current_items(), terms);
        } else {
          std::vector<Item> narrowed;
          for (const auto& item : current_items())
            if (previous->contains(item.unique_identifier)) narrowed.push_back(item);
          found = matching(narrowed, terms);
        }
      }
      GVariant* results = string_array(found);
      g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&results, 1));
      return;
    }
    if (method == "GetResultMetas") {
      const auto ids = strings_of(parameters, 0);
      GVariantBuilder metas;
      g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
      // g_icon_serialize hands over a reference of its own, not a floating one.
      const glib::VariantPtr themed_icon(g_icon_serialize(glib::adopt_ref(g_themed_icon_new(kIconName)).get()));
      {
        std::lock_guard lock(m_);
        const auto& items = current_items();
        for (const auto& id : ids) {
          auto it = std::ranges::find(items, id, &Item::unique_identifier);
          if (it == items.end()) continue;
          GVariantBuilder meta;
          g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(id.c_str()));
          g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(it->display_name.c_str()));
          if (it->content_description)
            g_variant_builder_add(&meta, "{sv}", "description",
                                  g_variant_new_string(it->content_description->c_str()));
          // "icon" is the serialised icon that current shells read; older
          // ones read "gicon", the icon's text form.
          g_variant_builder_add(&meta, "{sv}", "icon", themed_icon.get());
          g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string(kIconName));
          g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
        }
      }
      GVariant* out = g_variant_builder_end(&metas);
      g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&out, 1));
      return;
    }
    if (method == "ActivateResult") {
      const gchar* id = nullptr;
      g_variant_get_child(parameters, 0, "&s", &id);
      guint32 timestamp = 0;
      g_variant_get_child(parameters, 2, "u", &timestamp);
      const std::string identifier = id ? id : "";
      bool known = false;
      {
        std::lock_guard lock(m_);
        known = std::ranges::find(current_items(), identifier, &Item::unique_identifier) != current_items().end();
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Only an item the store serves is opened: another program on the
      // bus does not pick what the page is handed.
      if (known) item_opened(identifier, timestamp);
      return;
    }
    if (method == "LaunchSearch") {
      guint32 timestamp = 0;
      g_variant_get_child(parameters, 1, "u", &timestamp);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      search_launched(timestamp);
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "%s has no method %s", kInterface, std::string(method).c_str());
  }

  const std::optional<std::filesystem::path> store_path_;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::optional<std::filesystem::path> loaded_path_;
  bool loaded_ = false;
  bool served_ = false;
  bool name_lost_ = false;
  bool bus_done_ = false;
  guint registration_ = 0;  // the bus thread's
  guint owner_ = 0;         // the bus thread's
  glib::BusThread bus_thread_;
  // Last: it ends (running what was queued) before the members it uses go.
  SystemThread ops_;
};

}  // namespace

std::shared_ptr<DesktopIndex> make_desktop_index(std::optional<std::filesystem::path> store_path,
                                                 std::optional<std::string> bus_address) {
  auto index = std::make_shared<Desktop>(std::move(store_path), std::move(bus_address));
  index->start();
  return index;
}

}  // namespace selka::platform::search_index
