// The Elasticsearch client: ECS documents through the bulk API, after making
// sure, once per process for every cluster and index, that the cluster has
// the "quillmarsh-ecs" ingest pipeline and an index template of that name
// which types the ECS fields and covers the index.
//
//   forwarder::ElasticBulk es{.URL = "https://es:9200", .APIKey = key, .Index = "logs-qm"};
//   forwarder::SendResult r = es.SendDocuments(docs);   // installs first when needed
//   base::Status ok = es.Ping();
//
// A value is made for one push or one connection test and used from one
// thread; each call makes one HTTP client and sends all of its requests on
// that client's kept-alive connection. The API key is sent only in the
// Authorization header and is never part of a result or an error text.
//
// The setup state is shared by the whole process and safe to use from any
// number of threads: concurrent first uses of one cluster install once
// (later callers wait for the first and then add only their own index
// pattern), while other clusters proceed in parallel. A failed setup is not
// remembered, so the next call tries again.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forwarder/hec.h"
#include "forwarder/http_client.h"

namespace quillmarsh::forwarder {

inline constexpr std::string_view kECSPipelineName = "quillmarsh-ecs";
inline constexpr std::string_view kDefaultIndexPattern = "logs-quillmarsh*";

struct ElasticBulk {
  std::string URL = {};
  std::string APIKey = {};  // secret
  std::string Index = {};   // index or data stream, as configured
  bool InsecureSkipTLS = false;
  std::chrono::milliseconds Timeout = kHTTPTimeout;  // per request

  // Sends the non-empty documents in one bulk request (empty ones are
  // skipped and counted nowhere) and counts the items the cluster accepted.
  // Never fails as a whole.
  SendResult SendDocuments(const std::vector<std::string>& docs);
  // The setup, then GET of the cluster's root.
  [[nodiscard]] base::Status Ping();
  // Installs the pipeline and the template unless this process already did
  // for this cluster and index.
  [[nodiscard]] base::Status EnsureECSIndexTemplate();

 private:
  [[nodiscard]] base::Status ensure(HTTPClient& client);
  [[nodiscard]] base::Status putECSIndexTemplate(HTTPClient& client,
                                                 const std::vector<std::string>& patterns);
  [[nodiscard]] base::Status putJSON(HTTPClient& client, std::string_view path,
                                     std::string_view body);
  HTTPHeaders headers(std::string_view content_type) const;
};

// "<URL without trailing "/">|<index without surrounding white space>".
std::string elasticSetupKey(std::string_view url, std::string_view index);
// The URL without trailing "/".
std::string elasticClusterKey(std::string_view url);
// The index without surrounding white space followed by "*", or
// kDefaultIndexPattern for a blank index.
std::string indexPattern(std::string_view index);
// The one install mutex of a cluster, made on first use; lives for the
// process.
std::mutex& clusterInstallMutex(const std::string& cluster_key);
// The cluster's patterns (installed or being installed) in ascending byte
// order.
std::vector<std::string> mergedIndexPatterns(const std::string& cluster_key);

// The "index" action line that goes before every document:
// {"index":{"_index":...,"pipeline":"quillmarsh-ecs"}}.
std::string bulkActionLine(std::string_view index);

// The template as sent for these patterns: the built-in one with its
// patterns replaced and its default pipeline set, compact, keys in
// ascending byte order at every level.
[[nodiscard]] base::Result<std::string> ecsIndexTemplateBody(const std::vector<std::string>& patterns);
// The ingest pipeline body, sent as stored.
std::string_view ecsIngestPipelineBody();

}  // namespace quillmarsh::forwarder
