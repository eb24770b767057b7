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
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>

#include "json/record.hpp"
#include "glib/private_bus.hpp"
#include "platform/search_index/search_index.hpp"
#include "platform/system_thread.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/paths.hpp"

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

// What a store file holds; a file that cannot be read holds nothing, and the
// next change writes a sound one.
std::vector<Item> read_store(const std::filesystem::path& path) {
  std::vector<Item> items;
  auto text = util::read_file(path);
  if (!text) return items;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object() || !doc->contains("domains") || !(*doc)["domains"].is_object()) return items;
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

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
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

class Desktop final : public DesktopIndex {
 public:
  Desktop(std::optional<std::filesystem::path> store_path, std::optional<std::string> address)
      : store_path_(std::move(store_path)), address_(std::move(address)) {}

  ~Desktop() override {
    GMainContext* context = nullptr;
    {
      std::lock_guard lock(m_);
      context = context_;
    }
    if (context)
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    if (bus_thread_.joinable()) {
      if (bus_thread_.get_id() == std::this_thread::get_id()) bus_thread_.detach();
      else bus_thread_.join();
    }
  }

  void start() {
    try {
      bus_thread_ = std::thread([this] { run_bus(); });
    } catch (const std::system_error&) {
      std::lock_guard lock(m_);
      bus_done_ = true;
      return;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return context_ != nullptr || bus_done_; });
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
          auto made = util::ensure_dir(p->parent_path(), 0700);
          auto written = made ? util::write_file_atomic(*p, store_text(next), 0600) : made;
          if (!written) error = util::os_error_text(written.error());
          else items_ = std::move(next);
        }
      }
      if (done) done(error);
    });
  }

  void run_bus() {
    pthread_setname_np(pthread_self(), "selka-search");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = glib::open_private_bus(G_BUS_TYPE_SESSION, address_ ? address_->c_str() : nullptr);
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    guint owner = 0;
    if (bus) {
      node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{&Desktop::on_method, nullptr, nullptr, {}};
      if (node)
        registration = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, this,
                                                         nullptr, nullptr);
      if (registration)
        owner = g_bus_own_name_on_connection(bus, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             &Desktop::on_name_acquired, &Desktop::on_name_lost, this, nullptr);
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(m_);
      context_ = owner ? context : nullptr;
      loop_ = loop;
      if (!owner) bus_done_ = true;
    }
    cv_.notify_all();
    if (owner) g_main_loop_run(loop);
    {
      std::lock_guard lock(m_);
      served_ = false;
      context_ = nullptr;
      bus_done_ = true;
    }
    cv_.notify_all();
    if (owner) g_bus_unown_name(owner);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // What the bus left queued for this context (the name's callbacks) is
    // dropped with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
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
      GVariant* terms_v = g_variant_get_child_value(parameters, sub ? 1 : 0);
      const std::vector<std::string> terms = strings_of(terms_v);
      g_variant_unref(terms_v);
      std::optional<std::set<std::string>> previous;
      if (sub) {
        GVariant* prev_v = g_variant_get_child_value(parameters, 0);
        auto prev = strings_of(prev_v);
        g_variant_unref(prev_v);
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
      GVariant* ids_v = g_variant_get_child_value(parameters, 0);
      const auto ids = strings_of(ids_v);
      g_variant_unref(ids_v);
      GVariantBuilder metas;
      g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
      GIcon* icon = g_themed_icon_new(kIconName);
      GVariant* themed_icon = g_variant_ref_sink(g_icon_serialize(icon));
      g_object_unref(icon);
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
          g_variant_builder_add(&meta, "{sv}", "icon", themed_icon);
          g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string(kIconName));
          g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
        }
      }
      g_variant_unref(themed_icon);
      GVariant* out = g_variant_builder_end(&metas);
      g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&out, 1));
      return;
    }
    if (method == "ActivateResult") {
      const gchar* id = nullptr;
      g_variant_get_child(parameters, 0, "&s", &id);
      const std::string identifier = id ? id : "";
      bool known = false;
      {
        std::lock_guard lock(m_);
        known = std::ranges::find(current_items(), identifier, &Item::unique_identifier) != current_items().end();
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      // Only an item the store serves is opened: another program on the
      // bus does not pick what the page is handed.
      if (known) item_opened(identifier);
      return;
    }
    if (method == "LaunchSearch") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      search_launched();
      return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "%s has no method %s", kInterface, std::string(method).c_str());
  }

  const std::optional<std::filesystem::path> store_path_;
  const std::optional<std::string> address_;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::optional<std::filesystem::path> loaded_path_;
  bool loaded_ = false;
  bool served_ = false;
  bool name_lost_ = false;
  bool bus_done_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread bus_thread_;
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
