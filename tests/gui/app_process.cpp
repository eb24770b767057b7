/*
 * Starts the test application as a child process joined by two pipes, sends it one JSON control
 * line at a time on its standard input, and has a background thread gather every JSON line it
 * prints into a Reports queue that wait_ready, control and take draw from. Once the child is
 * reaped its exit status is kept, so the destructor kills and waits only for a child not yet
 * reaped. The free helpers find the application's stored files under XDG_DATA_HOME, write files,
 * and build loopback pages along with a handler that turns posted /report bodies into Reports
 * entries.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace selka::gui_test {

AppProcess::AppProcess(std::vector<std::string> args, std::vector<int> ignored, std::string error_file) {
  int to_child[2], from_child[2];
  // Both pipes are close-on-exec, so the only copies that survive execv are the ones dup2 places
  // on 0 and 1. When the child exits, its standard output is then the last write end of
  // from_child, and the reader sees end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int errors =
      error_file.empty() ? -1 : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!error_file.empty() && errors < 0) throw std::runtime_error("cannot open " + error_file);
  // The program path is put first so that it becomes both argv[0] and the path given to execv. The
  // argv pointers point into args, which is not changed after this point.
  args.insert(args.begin(), SELKA_GUI_APP);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (errors >= 0) dup2(errors, 2);
    // Dispositions set here last through execv, so SIG_IGN is inherited, and SIG_DFL undoes
    // whatever the runner had set.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = std::ranges::find(ignored, number) != ignored.end() ? SIG_IGN : SIG_DFL;
      sigemptyset(&action.sa_mask);
      sigaction(number, &action, nullptr);
    }
    execv(argv[0], argv.data());
    // When execv fails, the child leaves with status 127 without running the copied process
    // state's destructors, so wait_exit reports 127.
    _exit(127);
  }
  // The parent closes the child's ends. If from_child[1] stayed open here, getline would never
  // reach end of file and the destructor's join would hang.
  close(to_child[0]);
  close(from_child[1]);
  if (errors >= 0) close(errors);
  in_ = to_child[1];
  reader_ = std::thread([this, fd = from_child[0]] {
    FILE* out = fdopen(fd, "r");
    char* line = nullptr;
    size_t cap = 0;
    // Lines that are not JSON are dropped, because a parse that may not throw yields a discarded
    // value. The loop ends only at end of file or a read error.
    while (getline(&line, &cap, out) > 0) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines_.add(j);
    }
    free(line);
    fclose(out);
  });
}

AppProcess::~AppProcess() {
  // Only a child with no status yet is killed and reaped. The child must be gone before the join
  // below, since the reader thread ends only when the child's output closes.
  if (!exit_status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(in_);
  reader_.join();
}

bool AppProcess::wait_ready() { return lines_.take([](const Json& j) { return j.contains("ready"); }).has_value(); }

bool AppProcess::post(const Json& op) {
  std::string line = op.dump() + "\n";
  // A short or failed write counts as failure, and the line is not retried.
  return write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

Json AppProcess::control(const Json& op) {
  if (!post(op)) return Json{{"err", "write"}};
  // The answer is the first untaken line that holds ok or err, so only one control request may be
  // in flight at a time. Other lines, such as ready, stay in the queue for take.
  auto answer = lines_.take([](const Json& j) { return j.contains("ok") || j.contains("err"); });
  return answer ? *answer : Json{{"err", "no answer"}};
}

std::optional<Json> AppProcess::take(const std::function<bool(const Json&)>& match) { return lines_.take(match); }

bool AppProcess::reap(int flags) {
  int status = 0;
  if (waitpid(pid_, &status, flags) != pid_) return false;
  // A child killed by a signal gets 128 plus its number; SIGTERM (15), for example, gives 143.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool AppProcess::running() { return !exit_status_ && !reap(WNOHANG); }

std::optional<int> AppProcess::wait_exit() {
  // Polls waitpid with WNOHANG until the child has ended or eventually gives up.
  if (!exit_status_ && !eventually([&] { return reap(WNOHANG); })) return std::nullopt;
  return exit_status_;
}

std::string AppProcess::url() {
  Json r = control({{"op", "url"}, {"label", "main"}});
  return r.value("ok", Json()).is_string() ? r["ok"].get<std::string>() : std::string();
}

bool AppProcess::screenshot(const std::string& name) {
  return control({{"op", "screenshot"}, {"path", (results_dir() / name).string()}}).value("ok", false);
}

std::filesystem::path data_folder() {
  // Depends on the tests having set XDG_DATA_HOME.
  return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.drennet.selka";
}

std::filesystem::path stored_geometry_file() { return data_folder() / "main-window-geometry.json"; }

std::optional<Json> stored_geometry() {
  std::ifstream in(stored_geometry_file());
  if (!in) return std::nullopt;
  Json stored = Json::parse(in, nullptr, false);
  if (stored.is_discarded()) return std::nullopt;
  return stored;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The caller's script is placed after report is defined and before the loaded report, so it can
// call report and it runs first.
std::string reporting_page(const std::string& script) {
  return R"html(<!doctype html><html><head><meta charset="utf-8"><title>Selka test page</title></head>
<body><h1>Selka</h1><script>
const report = obj => fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
)html" + script +
         R"html(
if (navigator.userAgent === 'selka2') report({kind: 'loaded'});
</script></body></html>)html";
}

LoopbackServer::Handler reporting_to(Reports& reports, std::function<std::string(const std::string&)> page_at) {
  // reports is captured by reference, so it must outlive the server. Report bodies that are not
  // JSON are dropped but still answered with 204.
  return [&reports, page_at](const HttpRequest& req) {
    HttpResponse res;
    if (req.method == "POST" && req.target == "/report") {
      Json j = Json::parse(req.body, nullptr, false);
      if (!j.is_discarded()) reports.add(j);
      res.status = 204;
    } else {
      res.body = page_at(req.target);
    }
    return res;
  };
}

}  // namespace selka::gui_test
