// A recording client whose stream stays corked (opened, taking nothing):
//   corked_recorder SERVER SOURCE KEY=VALUE...
// Runs until it is ended.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the KEY=VALUE arguments from index 3 onward into a property list. Arguments without '='
// are skipped. The key is everything before the first '=', so "a=b=c" sets a to "b=c". The caller
// frees the list.
pa_proplist* properties(int argc, char** argv) {
  pa_proplist* list = pa_proplist_new();
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) continue;
    pa_proplist_sets(list, std::string(argv[i], static_cast<std::size_t>(eq - argv[i])).c_str(), eq + 1);
  }
  return list;
}

// State shared with the context callback: the arguments, plus the stream once it exists, so that
// only one stream is made.
struct Job {
  int argc;
  char** argv;
  pa_stream* stream = nullptr;
};

void on_state(pa_context* c, void* raw) {
  auto* job = static_cast<Job*>(raw);
  // The callback runs on every context state change; only the first READY creates a stream.
  if (pa_context_get_state(c) != PA_CONTEXT_READY || job->stream) return;
  pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
  pa_proplist* list = properties(job->argc, job->argv);
  job->stream = pa_stream_new_with_proplist(c, "corked", &spec, nullptr, list);
  pa_proplist_free(list);
  // Records from the source named by argv[2] starting corked, so the stream exists but takes no
  // data.
  if (job->stream) pa_stream_connect_record(job->stream, job->argv[2], nullptr, PA_STREAM_START_CORKED);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corked_recorder SERVER SOURCE KEY=VALUE...\n");
    return 2;
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_proplist* client = properties(argc, argv);
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "corked", client);
  pa_proplist_free(client);
  Job job{argc, argv};
  pa_context_set_state_callback(context, on_state, &job);
  // Connects to the server named in argv[1] without autospawning one. A failed connect exits with
  // 1.
  if (pa_context_connect(context, argv[1], PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int ret = 0;
  pa_mainloop_run(loop, &ret);
  return ret;
}
