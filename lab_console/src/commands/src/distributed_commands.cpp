/*
 * Serves the commands for distributed tracking: preparing a source video, running managed workers
 * on this machine, and talking to network workers and the cloud service. Each handler reads its
 * arguments from the call, hands the work to a library and returns JSON. Two wrappers turn the
 * libraries' own exceptions into CommandError. Direct worker requests share one path: read the
 * worker's identity, send, check the HTTP status, then decode the body where one is needed. A
 * source is prepared first, because both submitting to a worker and uploading to the cloud require
 * its record as "expected".
 */
#include "commands/distributed_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/https.h"
#include "command_support.h"
#include "credentials/entries.h"
#include "records/codec.h"
#include "records/network.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "tracking_worker_manager/manager.h"

namespace zorvela::records {

// Ties each JSON key to its member, which lets args.required read the whole record in one call. A
// specialization has to be declared in the namespace of its primary template, hence the separate
// block above the commands.
template <>
struct RecordTraits<dtrack::WnetPairRequest> {
  using R = dtrack::WnetPairRequest;
  static constexpr std::string_view name = "WnetPairRequest";
  static constexpr auto fields =
      std::make_tuple(field("baseUrl", &R::baseUrl), field("clientInstanceId", &R::clientInstanceId),
                      field("clientName", &R::clientName), field("pairingPhrase", &R::pairingPhrase));
};

// The argument of `local_start_managed_tracking_worker`, read by the shared
// record rules like every other argument record.
struct StartManagedWorkerRequest {
  // Kept apart from workers::StartRequest, into which the handler copies the three fields, so the
  // argument record and the manager's own type can change independently.
  std::string instanceId, displayName;
  std::uint16_t port = 0;
};

template <>
struct RecordTraits<StartManagedWorkerRequest> {
  using R = StartManagedWorkerRequest;
  static constexpr std::string_view name = "StartManagedWorkerRequest";
  static constexpr auto fields = std::make_tuple(field("instanceId", &R::instanceId),
                                                 field("displayName", &R::displayName), field("port", &R::port));
};

}  // namespace zorvela::records

namespace zorvela::commands {

namespace {

// 4 × 1024 × 1024 × 1024 bytes, that is 4 GiB. The test against it is "greater than", so a file of
// exactly this size is accepted.
constexpr std::uint64_t kSourceLimit = 4294967296ull;

using zorvela::fs::os_error_text;

// The cheap checks on existence, kind and size come first, since hashing has to read the video.
// The reply is the hashed record completed with the size and whatever the probe found.
json::Value prepare_distributed_tracking_source(Call& call) {
  const Text path = call.args.required<Text>("videoPath");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CommandError("Cannot read source video: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) throw CommandError("Source video is empty or unavailable");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > kSourceLimit) throw CommandError("Source video exceeds the 4 GiB distributed tracking limit");
  // Probing is optional: if the runtime, Python or the probe itself throws, the value is left
  // empty and preparation goes on. A hashing failure, by contrast, ends the command.
  std::optional<records::VideoProbe> probe;
  try {
    const auto root = runtime::resolve_runtime_root();
    const auto python = runtime::resolve_python(root);
    probe = records::probe_video(python.program, python.args, path, source_probe_limit);
  } catch (const std::exception&) {
    probe.reset();
  }
  records::PreparedTrackingSource source;
  try {
    source = records::hash_tracking_source(path);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  // Records the same length that was tested against the limit above.
  source.sourceBytes = length;
  records::apply_video_probe(source, probe);
  return records::to_tree(source);
}

// Translates ManagerError only. Any other standard exception travels on to run_command, which also
// answers with its text.
template <class F>
auto manager_call(F&& fn) {
  try {
    return fn();
  } catch (const workers::ManagerError& e) {
    throw CommandError(e.what());
  }
}

json::Value start_managed_tracking_worker(Call& call) {
  const auto request = call.args.required<records::StartManagedWorkerRequest>("request");
  workers::StartRequest r;
  r.instanceId = request.instanceId;
  r.displayName = request.displayName;
  r.port = request.port;
  return manager_call([&] { return workers::status_json(workers::start_managed_worker(r)); });
}

json::Value list_managed_tracking_workers(Call&) {
  // The JSON is built inside the wrapped function, so a ManagerError raised while converting a
  // status is translated as well.
  return manager_call([] {
    json::Value out = json::Value::array();
    for (const auto& s : workers::list_managed_workers()) out.push_back(workers::status_json(s));
    return out;
  });
}

json::Value stop_managed_tracking_worker(Call& call) {
  const Text id = call.args.required<Text>("instanceId");
  // The wrapped function returns a dummy 0 that is dropped; the command's reply is null.
  manager_call([&] {
    workers::stop_managed_worker(id);
    return 0;
  });
  return nullptr;
}

// ---- Network and cloud tracking ----

template <class F>
auto tracking_call(F&& fn) {
  // Network and cloud work can fail in the tracking library or in the credential store, so both
  // exception types are translated here. Handlers that call either library outside this wrapper
  // must catch for themselves.
  try {
    return fn();
  } catch (const dtrack::TrackingError& e) {
    throw CommandError(e.what());
  } catch (const credentials::CredentialError& e) {
    throw CommandError(e.what());
  }
}

// The sink captures the handle pointer by value and not the Call, so it does not depend on the
// Call's lifetime, though the handle must still outlive it. Without a handle, progress is dropped
// and the transfer carries on.
dtrack::ProgressSink transfer_sink(Call& call) {
  AppHandle* app = call.app;
  return [app](const std::string& payload) {
    if (app) app->emit(dtrack::kTransferEvent, payload);
  };
}

// The three values that direct worker requests share: which worker, where it is reached, and which
// client is asking.
struct WorkerArgs {
  Text worker_id, base_url, client_id;
};
// Read in this order, so an error names the first missing key. Handlers call this before reading
// their own extra arguments.
WorkerArgs worker_args(Call& call) {
  WorkerArgs w;
  w.worker_id = call.args.required<Text>("workerId");
  w.base_url = call.args.required<Text>("baseUrl");
  w.client_id = call.args.required<Text>("clientInstanceId");
  return w;
}

// Only a failure to build or send the request throws here. A reply with an HTTP error status comes
// back normally, so each caller has to test it with ok_status.
https::Response worker_request(const WorkerArgs& w, const char* method, const std::string& path) {
  return tracking_call([&] { return dtrack::wnet_client(method, w.worker_id, w.base_url, w.client_id, path).send(); });
}

// Used for error replies too, because they may carry an "error" text. A body that is not JSON
// therefore fails here, before the caller looks at the status.
json::Value worker_json(const https::Response& r) {
  try {
    return json::loads(r.body);
  } catch (const std::exception& e) {
    throw CommandError(std::string("error decoding response body: ") + e.what());
  }
}

// The whole 2xx range counts as success: 204 passes, while a redirect such as 302 does not.
bool ok_status(long status) { return status >= 200 && status <= 299; }

// Prefers the worker's own wording. An "error" that is not a string, for instance an object, gives
// the fallback.
std::string error_or(const json::Value& body, const char* fallback) {
  const auto& e = json::member(body, "error");
  return e.is_string() ? e.get<std::string>() : fallback;
}

// A job id enters a path that carries the bearer token: only a plain segment
// may ("../" or "?" would reach another route).
std::string job_path(const Text& job_id) {
  // The check throws before any path is built. An accepted id "job-7" gives "v1/jobs/job-7", and
  // cancelling appends "/cancel" to that.
  tracking_call([&] {
    dtrack::require_safe_name("jobId", job_id);
    return 0;
  });
  return "v1/jobs/" + job_id;
}

json::Value pair_wnet_worker(Call& call) {
  const auto request = call.args.required<dtrack::WnetPairRequest>("request");
  return tracking_call([&] { return dtrack::pair_wnet_worker(request); });
}

json::Value probe_wnet_worker(Call& call) {
  const Text base = call.args.required<Text>("baseUrl");
  // The address is normalized only for its error: a malformed one is reported as such, and a
  // well-formed one gets the refusal below. No request is sent, and the command ends in an error
  // either way.
  tracking_call([&] { return dtrack::normalize_worker_address(base); });
  // A worker's status is only read over a paired, pinned connection.
  throw CommandError("Pair the worker before checking its status");
}

json::Value measure_wnet_worker(Call& call) {
  const WorkerArgs w = worker_args(call);
  return tracking_call([&] { return dtrack::measure_wnet_worker(w.worker_id, w.base_url, w.client_id); });
}

// The worker is asked first and the local credential deleted only after it agrees. In the other
// order, a refusal would leave the session alive on the worker with nothing here to revoke it
// with.
json::Value disconnect_wnet_worker(Call& call) {
  const WorkerArgs w = worker_args(call);
  const auto r = worker_request(w, "POST", "/v1/session/revoke");
  if (!ok_status(r.status))
    throw CommandError("Network worker refused to revoke this connection (" + https::status_text(r.status) + ")");
  bool removed = true;
  try {
    credentials::delete_wnet_credential(w.worker_id);
  } catch (const std::exception&) {
    // The session is already revoked at this point, so a failed deletion is reported in the reply
    // and does not turn the command into an error.
    removed = false;
  }
  json::Value out = json::Value::object();
  out["revoked"] = true;
  out["localCredentialsRemoved"] = removed;
  return out;
}

json::Value revoke_wnet_worker_client(Call& call) {
  const WorkerArgs w = worker_args(call);
  const Text revoked = call.args.required<Text>("revokedClientId");
  // The id becomes a path segment, so only 8 to 180 ASCII letters, digits, "_" and "-" are let
  // through. "client-01" passes with 9 characters; "abc/../x" has 8 but fails on the slash and the
  // dots.
  const bool ok =
      revoked.size() >= 8 && revoked.size() <= 180 && std::all_of(revoked.begin(), revoked.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
  if (!ok) throw CommandError("The selected worker client identity is invalid");
  // The request is made as w.client_id, while the path names the client to be cut off; the two are
  // separate arguments.
  const auto r = worker_request(w, "POST", "/v1/clients/" + revoked + "/revoke");
  if (!ok_status(r.status))
    throw CommandError("Network worker refused to revoke the selected client (" + https::status_text(r.status) + ")");
  return nullptr;
}

json::Value rotate_wnet_pairing_code(Call& call) {
  const WorkerArgs w = worker_args(call);
  const auto r = worker_request(w, "POST", "/v1/pairing-code/rotate");
  const json::Value body = worker_json(r);
  if (!ok_status(r.status)) throw CommandError(error_or(body, "The worker could not create a new connection code"));
  // A success status is not enough: the code must be a string of at least 65 bytes, so 64 is
  // refused and 65 accepted. Only the code is returned, not the rest of the body.
  const auto& code = json::member(body, "connection_code");
  if (!code.is_string() || code.get<std::string>().size() < 65)
    throw CommandError("The worker returned an invalid connection code");
  return code;
}

json::Value list_wnet_worker_clients(Call& call) {
  const WorkerArgs w = worker_args(call);
  const auto r = worker_request(w, "GET", "/v1/clients");
  const json::Value body = worker_json(r);
  if (!ok_status(r.status)) throw CommandError(error_or(body, "Network worker client statistics are unavailable"));
  // Members go out in key order, so the reply does not depend on the order in which the worker
  // wrote them.
  return dtrack::with_sorted_keys(body);
}

// All arguments, including the record made when the source was prepared, are read before the
// transfer starts, so a missing one fails without contacting the worker.
json::Value submit_wnet_tracking_source(Call& call) {
  dtrack::SubmitArgs a;
  a.workerId = call.args.required<Text>("workerId");
  a.baseUrl = call.args.required<Text>("baseUrl");
  a.clientInstanceId = call.args.required<Text>("clientInstanceId");
  a.manifestJson = call.args.required<Text>("manifestJson");
  a.videoPath = call.args.required<Text>("videoPath");
  a.expected = call.args.required<records::PreparedTrackingSource>("expected");
  return tracking_call([&] { return dtrack::submit_wnet_job(a, transfer_sink(call), transfer_options); });
}

json::Value get_wnet_tracking_job(Call& call) {
  const WorkerArgs w = worker_args(call);
  // An unusable job id is refused here, before the request is made.
  const std::string path = job_path(call.args.required<Text>("jobId"));
  const auto r = worker_request(w, "GET", path);
  const json::Value body = worker_json(r);
  if (!ok_status(r.status)) throw CommandError(error_or(body, "Cannot read network tracking job"));
  return dtrack::with_sorted_keys(body);
}

json::Value cancel_wnet_tracking_job(Call& call) {
  const WorkerArgs w = worker_args(call);
  const std::string path = job_path(call.args.required<Text>("jobId")) + "/cancel";
  const auto r = worker_request(w, "POST", path);
  // The body is not decoded, so the error can name only the HTTP status; success replies null.
  if (!ok_status(r.status)) throw CommandError("Network worker returned " + https::status_text(r.status));
  return nullptr;
}

// The expected digest and byte count travel with the request to the importer, and projectId and
// videoId go along with them. Every field is required, so a partial request never reaches it.
json::Value import_wnet_tracking_artifact(Call& call) {
  dtrack::ImportArgs a;
  a.workerId = call.args.required<Text>("workerId");
  a.baseUrl = call.args.required<Text>("baseUrl");
  a.clientInstanceId = call.args.required<Text>("clientInstanceId");
  a.jobId = call.args.required<Text>("jobId");
  a.artifactName = call.args.required<Text>("artifactName");
  a.expectedSha256 = call.args.required<Text>("expectedSha256");
  a.expectedBytes = call.args.required<std::uint64_t>("expectedBytes");
  a.projectId = call.args.required<Text>("projectId");
  a.videoId = call.args.required<Text>("videoId");
  return tracking_call([&] { return dtrack::import_wnet_artifact(a); });
}

json::Value upload_cloud_tracking_source(Call& call) {
  dtrack::CloudUploadArgs a;
  a.apiBase = call.args.required<Text>("apiBase");
  a.accessToken = call.args.required<Text>("accessToken");
  a.jobId = call.args.required<Text>("jobId");
  a.videoPath = call.args.required<Text>("videoPath");
  a.expected = call.args.required<records::PreparedTrackingSource>("expected");
  // Optional, and passed on as it came: a call without "missing" stays distinct from one that
  // sends an empty list.
  a.missing = call.args.optional<std::vector<std::uint32_t>>("missing");
  // The conversion to JSON also runs inside the wrapper, and progress goes out through the same
  // sink and event as a network worker submission.
  return tracking_call([&] {
    return records::to_tree(
        dtrack::upload_cloud_source(a, cloud_tracking_settings, transfer_sink(call), transfer_options));
  });
}

// The cloud counterpart of the worker import: an API base and access token take the place of the
// worker's identity, and the remaining fields are the same.
json::Value import_cloud_tracking_artifact(Call& call) {
  dtrack::CloudImportArgs a;
  a.apiBase = call.args.required<Text>("apiBase");
  a.accessToken = call.args.required<Text>("accessToken");
  a.jobId = call.args.required<Text>("jobId");
  a.artifactName = call.args.required<Text>("artifactName");
  a.expectedSha256 = call.args.required<Text>("expectedSha256");
  a.expectedBytes = call.args.required<std::uint64_t>("expectedBytes");
  a.projectId = call.args.required<Text>("projectId");
  a.videoId = call.args.required<Text>("videoId");
  return tracking_call([&] { return dtrack::import_cloud_artifact(a, cloud_tracking_settings); });
}

}  // namespace

// The handlers have internal linkage, so this table is the only way to reach them from elsewhere.
// The strings are the names callers use; changing one makes the old name answer as not found.
void register_distributed_commands(CommandTable& table) {
  table.set_handler("local_pair_wnet_worker", pair_wnet_worker);
  table.set_handler("local_probe_wnet_worker", probe_wnet_worker);
  table.set_handler("local_measure_wnet_worker", measure_wnet_worker);
  table.set_handler("local_disconnect_wnet_worker", disconnect_wnet_worker);
  table.set_handler("local_revoke_wnet_worker_client", revoke_wnet_worker_client);
  table.set_handler("local_rotate_wnet_pairing_code", rotate_wnet_pairing_code);
  table.set_handler("local_list_wnet_worker_clients", list_wnet_worker_clients);
  table.set_handler("local_submit_wnet_tracking_source", submit_wnet_tracking_source);
  table.set_handler("local_get_wnet_tracking_job", get_wnet_tracking_job);
  table.set_handler("local_cancel_wnet_tracking_job", cancel_wnet_tracking_job);
  table.set_handler("local_import_wnet_tracking_artifact", import_wnet_tracking_artifact);
  table.set_handler("local_upload_cloud_tracking_source", upload_cloud_tracking_source);
  table.set_handler("local_import_cloud_tracking_artifact", import_cloud_tracking_artifact);
  table.set_handler("local_prepare_distributed_tracking_source", prepare_distributed_tracking_source);
  table.set_handler("local_start_managed_tracking_worker", start_managed_tracking_worker);
  table.set_handler("local_list_managed_tracking_workers", list_managed_tracking_workers);
  table.set_handler("local_stop_managed_tracking_worker", stop_managed_tracking_worker);
}

}  // namespace zorvela::commands
