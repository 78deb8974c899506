/*
 * Turns the launcher's reports into JSON text, one line each. A message, a progress value or a
 * run's result is copied into a private struct that adds the event name, then encoded through the
 * JsonFields overload for that struct. A statusReport is encoded as it is, without an event name.
 */
#include "launcher/events.h"

#include "base/json.h"

namespace launcher {
namespace {

struct messageEvent {
  std::string event = "message";
  std::string text;
};

struct progressEvent {
  std::string event = "progress";
  std::string phase;
  int64_t done = 0;
  int64_t total = 0;
  int64_t downloaded = 0;
};

struct resultEvent {
  std::string event = "result";
  runResult r;
};

template <typename V>
void JsonFields(V& v, messageEvent& e) {
  v("event", e.event);
  v("text", e.text);
}

template <typename V>
void JsonFields(V& v, progressEvent& e) {
  v("event", e.event);
  v("phase", e.phase);
  v("done", e.done);
  v("total", e.total);
  v("downloaded", e.downloaded);
}

template <typename V>
void JsonFields(V& v, resultEvent& e) {
  // The result's fields are written beside "event" in one flat object, not nested under "r".
  runResult& r = e.r;
  v("event", e.event);
  v("version", r.version);
  v("updated", r.updated);
  v("downloaded", r.downloaded);
  v("reused", r.reused);
  v("started", r.started);
  v("error", r.error);
}

}  // namespace

// Stands outside the unnamed namespace, beside statusReport, so that argument-dependent lookup
// finds it.
template <typename V>
void JsonFields(V& v, statusReport& r) {
  v("installed", r.installed);
  v("channel", r.channel);
  v("available", r.available);
  v("download", r.download);
  v("error", r.error);
}

std::string_view phaseName(patch::Phase phase) {
  switch (phase) {
    case patch::Phase::kCheck:
      return "check";
    case patch::Phase::kDownload:
      break;
    case patch::Phase::kVerify:
      return "verify";
    case patch::Phase::kInstall:
      return "install";
  }
  // Reached by kDownload and by a value that matches no case, so each path returns a name.
  return "download";
}

std::string statusLine(const statusReport& r) { return base::json::Encode(r) + "\n"; }

std::string messageLine(std::string_view text) {
  return base::json::Encode(messageEvent{.text = std::string(text)}) + "\n";
}

// Done 3 of Total 10 in kVerify gives event "progress", phase "verify", done 3 and total 10.
std::string progressLine(const patch::Progress& p) {
  return base::json::Encode(progressEvent{.phase = std::string(phaseName(p.Phase)),
                                          .done = p.Done,
                                          .total = p.Total,
                                          .downloaded = p.Downloaded}) +
         "\n";
}

std::string resultLine(const runResult& r) {
  return base::json::Encode(resultEvent{.r = r}) + "\n";
}

}  // namespace launcher
