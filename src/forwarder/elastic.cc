#include "forwarder/elastic.h"

#include <map>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/resources.h"
#include "base/strings.h"

namespace quillmarsh::forwarder {

namespace {

constexpr std::string_view kPipelineResource = "forwarder/embedded/ecs-ingest-pipeline.json";
constexpr std::string_view kTemplateResource = "forwarder/embedded/ecs-index-template.json";

// What this process has set up on which cluster. Entries are only ever
// added: a cluster keeps every pattern it was given, so each new template
// covers the indexes set up before it too.
struct SetupState {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> indexed;                  // setup keys done
  std::map<std::string, std::set<std::string>, std::less<>> patterns;  // per cluster
  std::set<std::string, std::less<>> pipeline;                 // clusters with the pipeline
};

SetupState& setupState() {
  static SetupState* state = new SetupState;  // never destroyed: pushes may run at exit
  return *state;
}

bool done(const std::string& key) {
  SetupState& s = setupState();
  std::shared_lock lock(s.mu);
  return s.indexed.contains(key);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

std::string statusText(std::string_view prefix, const HTTPResponse& resp) {
  return std::string(prefix) + std::to_string(resp.status) + ": " +
         std::string(base::TrimSpace(resp.body));
}

// One item of a bulk answer, as far as it is read.
struct BulkItem {
  int64_t status = 0;
  bool has_error = false;
  std::string reason;
};

// Decodes {"errors": bool, "items": [{"index": {"status": int, "error":
// {"type": ..., "reason": ...}}}, ...]}. Members not named here are ignored;
// a named member of another type fails the decoding.
bool decodeBulkAnswer(std::string_view body, bool& errors, std::vector<BulkItem>& items) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    errors = it->get<bool>();
  }
  auto it = doc.find("items");
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const nlohmann::json& entry : *it) {
    BulkItem item;
    if (!entry.is_null()) {
      if (!entry.is_object()) return false;
      auto idx = entry.find("index");
      if (idx != entry.end() && !idx->is_null()) {
        if (!idx->is_object()) return false;
        if (auto st = idx->find("status"); st != idx->end() && !st->is_null()) {
          if (!st->is_number_integer()) return false;
          item.status = st->get<int64_t>();
        }
        if (auto err = idx->find("error"); err != idx->end() && !err->is_null()) {
          if (!err->is_object()) return false;
          item.has_error = true;
          for (const char* key : {"type", "reason"}) {
            auto v = err->find(key);
            if (v != err->end() && !v->is_null() && !v->is_string()) return false;
          }
          if (auto r = err->find("reason"); r != err->end() && r->is_string()) {
            item.reason = r->get<std::string>();
          }
        }
      }
    }
    items.push_back(std::move(item));
  }
  return true;
}

}  // namespace

std::string elasticClusterKey(std::string_view url) { return std::string(trimTrailingSlashes(url)); }

std::string elasticSetupKey(std::string_view url, std::string_view index) {
  return elasticClusterKey(url) + "|" + std::string(base::TrimSpace(index));
}

std::string indexPattern(std::string_view index) {
  std::string_view trimmed = base::TrimSpace(index);
  if (trimmed.empty()) return std::string(kDefaultIndexPattern);
  return std::string(trimmed) + "*";
}

std::mutex& clusterInstallMutex(const std::string& cluster_key) {
  static std::mutex* map_mu = new std::mutex;
  static auto* mutexes = new std::map<std::string, std::mutex, std::less<>>;
  std::lock_guard lock(*map_mu);
  // Map nodes never move, so the reference stays valid after the lock.
  return mutexes->try_emplace(cluster_key).first->second;
}

std::vector<std::string> mergedIndexPatterns(const std::string& cluster_key) {
  SetupState& s = setupState();
  std::shared_lock lock(s.mu);
  auto it = s.patterns.find(cluster_key);
  if (it == s.patterns.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string bulkActionLine(std::string_view index) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("index");
  w.BeginObject();
  w.Member("_index", index);
  w.Member("pipeline", kECSPipelineName);
  w.EndObject();
  w.EndObject();
  return out;
}

std::string_view ecsIngestPipelineBody() {
  return resources::find(kPipelineResource).value_or(std::string_view());
}

base::Result<std::string> ecsIndexTemplateBody(const std::vector<std::string>& patterns) {
  std::string_view raw = resources::find(kTemplateResource).value_or(std::string_view());
  nlohmann::json tmpl;
  try {
    tmpl = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("parse index template: ") + e.what());
  }
  if (!tmpl.is_object()) return base::Fail("parse index template: not a JSON object");
  tmpl["index_patterns"] = patterns;
  // The pipeline name is set here as well as in the file, so the template
  // can never point documents at a pipeline that was not installed.
  if (auto t = tmpl.find("template"); t != tmpl.end() && t->is_object()) {
    if (auto s = t->find("settings"); s != t->end() && s->is_object()) {
      if (auto i = s->find("index"); i != s->end() && i->is_object()) {
        (*i)["default_pipeline"] = kECSPipelineName;
      }
    }
  }
  // nlohmann's objects keep their keys sorted, and the writer keeps that
  // order at every level.
  std::string out;
  base::JsonWriter w(out);
  w.Value(tmpl);
  return out;
}

HTTPHeaders ElasticBulk::headers(std::string_view content_type) const {
  HTTPHeaders h;
  if (!content_type.empty()) h.emplace_back("Content-Type", std::string(content_type));
  h.emplace_back("Authorization", "ApiKey " + APIKey);
  return h;
}

base::Status ElasticBulk::putJSON(HTTPClient& client, std::string_view path, std::string_view body) {
  auto resp = client.Do("PUT", elasticClusterKey(URL) + std::string(path),
                        headers("application/json"), body);
  if (!resp) return base::Fail(resp.error());
  if (!is2xx(resp->status)) return base::Fail(statusText("status ", *resp));
  return base::Ok();
}

base::Status ElasticBulk::putECSIndexTemplate(HTTPClient& client,
                                              const std::vector<std::string>& patterns) {
  auto body = ecsIndexTemplateBody(patterns);
  if (!body) return base::Fail(body.error());
  if (base::Status st = putJSON(client, "/_index_template/" + std::string(kECSPipelineName), *body);
      !st) {
    return base::Fail(base::Wrap("index template", st.error()));
  }
  return base::Ok();
}

base::Status ElasticBulk::ensure(HTTPClient& client) {
  const std::string key = elasticSetupKey(URL, Index);
  const std::string cluster = elasticClusterKey(URL);
  if (done(key)) return base::Ok();

  // Held to the end: installs for one cluster run one at a time, so two
  // first pushes cannot each put a template that lacks the other's pattern.
  std::lock_guard install(clusterInstallMutex(cluster));
  if (done(key)) return base::Ok();

  SetupState& s = setupState();
  std::vector<std::string> patterns;
  bool have_pipeline = false;
  {
    std::unique_lock lock(s.mu);
    if (s.indexed.contains(key)) return base::Ok();
    std::set<std::string>& set = s.patterns[cluster];
    set.insert(indexPattern(Index));
    patterns.assign(set.begin(), set.end());
    have_pipeline = s.pipeline.contains(cluster);
  }
  // The requests go out without the lock: other clusters and readers of
  // finished setups are not held up by a slow cluster.
  if (!have_pipeline) {
    if (base::Status st =
            putJSON(client, "/_ingest/pipeline/" + std::string(kECSPipelineName), ecsIngestPipelineBody());
        !st) {
      return base::Fail(base::Wrap("ingest pipeline", st.error()));
    }
  }
  if (base::Status st = putECSIndexTemplate(client, patterns); !st) return st;

  std::unique_lock lock(s.mu);
  s.pipeline.insert(cluster);
  s.indexed.insert(key);
  return base::Ok();
}

base::Status ElasticBulk::EnsureECSIndexTemplate() {
  std::unique_ptr<HTTPClient> client = newHTTPClient(InsecureSkipTLS, Timeout);
  if (base::Status st = ensure(*client); !st) {
    return base::Fail(base::WrapWith(redactSecret(st.error().message(), APIKey), st.error()));
  }
  return base::Ok();
}

SendResult ElasticBulk::SendDocuments(const std::vector<std::string>& docs) {
  SendResult res;
  if (docs.empty()) return res;
  int64_t count = 0;
  for (const std::string& d : docs) count += d.empty() ? 0 : 1;

  std::unique_ptr<HTTPClient> client = newHTTPClient(InsecureSkipTLS, Timeout);
  auto failAll = [&](const std::string& msg) {
    return SendResult{.Sent = 0, .Failed = count, .Error = redactSecret(msg, APIKey)};
  };
  if (base::Status st = ensure(*client); !st) return failAll(st.error().message());

  std::string body;
  const std::string action = bulkActionLine(Index);
  for (const std::string& d : docs) {
    if (d.empty()) continue;
    body += action;
    body += '\n';
    body += d;
    body += '\n';
  }
  if (body.empty()) return res;

  auto resp = client->Do("POST", elasticClusterKey(URL) + "/_bulk", headers("application/x-ndjson"), body);
  if (!resp) return failAll(resp.error().message());
  if (!is2xx(resp->status)) return failAll(statusText("bulk status ", *resp));

  bool errors = false;
  std::vector<BulkItem> items;
  if (!decodeBulkAnswer(resp->body, errors, items)) {
    // The cluster took the request; an answer we cannot read is no reason
    // to call the documents lost.
    res.Sent = count;
    return res;
  }
  for (const BulkItem& item : items) {
    if (item.status >= 200 && item.status <= 299) {
      ++res.Sent;
      continue;
    }
    ++res.Failed;
    if (item.has_error && res.Error.empty()) res.Error = redactSecret(item.reason, APIKey);
  }
  if (items.empty()) res.Sent = count;
  if (errors && res.Error.empty()) res.Error = "bulk reported errors";
  return res;
}

base::Status ElasticBulk::Ping() {
  std::unique_ptr<HTTPClient> client = newHTTPClient(InsecureSkipTLS, Timeout);
  auto redacted = [&](const base::Error& e) {
    return base::Fail(base::WrapWith(redactSecret(e.message(), APIKey), e));
  };
  if (base::Status st = ensure(*client); !st) return redacted(st.error());
  auto resp = client->Do("GET", elasticClusterKey(URL) + "/", headers(""), "");
  if (!resp) return redacted(resp.error());
  if (!is2xx(resp->status)) {
    return base::Fail("elastic ping status " + std::to_string(resp->status));
  }
  return base::Ok();
}

}  // namespace quillmarsh::forwarder
