// Loading and lookup of the asset inventory.
#include "enrich/inventory.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "taxonomy/yaml_decode.h"

namespace quillmarsh::enrich {

using base::Result;
using base::Status;

// Found by argument-dependent lookup from the list decoder, hence not in an
// unnamed namespace.
static Status decode(const YAML::Node& n, Asset& out) {
  using yamldecode::decode;
  return yamldecode::DecodeStruct(n, "asset", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "ip") return decode(v, out.IP);
    if (k == "hostname") return decode(v, out.Hostname);
    if (k == "role") return decode(v, out.Role);
    if (k == "zone") return decode(v, out.Zone);
    if (k == "criticality") return decode(v, out.Criticality);
    if (k == "interfaces") return decode(v, out.Interfaces);
    // An unlisted key counts as success here and its value is dropped, so a misspelt "zone" leaves
    // Zone empty and Apply then writes no such label.
    return base::Ok();
  });
}

namespace {

// strerror text in the lower-case style of the program's other messages.
std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  // tolower is undefined for negative arguments other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// The file's content; nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail("open " + path + ": " + errnoText(errno));
  }
  // Closes the file on each way out from here on, including an exception thrown while data grows.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::string data;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end of the file and on an error. Without this test a partly read
  // file would be decoded as if it were complete.
  if (std::ferror(f)) return base::Fail("read " + path + ": " + errnoText(errno));
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Result<std::vector<Asset>> decodeInventory(std::string_view yaml) {
  // yaml-cpp reports bad input by throwing; both handlers turn that into a failed Result.
  // YAML::Exception derives from std::exception, so its handler has to come first.
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    std::vector<Asset> assets;
    if (Status st = yamldecode::decode(doc, assets); !st) return base::Fail(st.error());
    return assets;
  } catch (const YAML::Exception& e) {
    return base::Fail(yamldecode::YamlError(e));
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

Result<std::unique_ptr<Inventory>> LoadInventory(std::string_view path) {
  auto inv = std::make_unique<Inventory>();
  if (path.empty()) return inv;
  auto data = readIfExists(std::string(path));
  if (!data) return base::Fail(data.error());
  // Two layers are unwrapped here: the Result was checked above, and an empty optional inside it
  // means the file does not exist.
  if (!*data) return inv;
  auto assets = decodeInventory(**data);
  if (!assets) return base::Fail(assets.error());
  inv->add(std::move(*assets));
  return inv;
}

void Inventory::add(std::vector<Asset> assets) {
  std::unique_lock lock(mu_);
  for (Asset& a : assets) {
    // Each index keeps its own copy. Two rows with the same IP but hostnames "a" and "b" leave one
    // entry in byIP_ (the "b" row) and two in byHost_, so a lookup by "a" still finds the first
    // row.
    if (!a.IP.empty()) byIP_.insert_or_assign(a.IP, a);
    if (!a.Hostname.empty()) byHost_.insert_or_assign(a.Hostname, a);
  }
}

void Inventory::Apply(std::string_view host_name, std::string_view host_ip, std::string_view iface,
                      model::StringMap* labels) const {
  if (labels == nullptr) return;
  // Held to the end because asset points into one of the indexes.
  std::shared_lock lock(mu_);
  const Asset* asset = nullptr;
  if (!host_ip.empty()) {
    if (auto it = byIP_.find(host_ip); it != byIP_.end()) asset = &it->second;
  }
  // The name is tried only when the address found nothing; fields of the two matches are never
  // merged.
  if (asset == nullptr && !host_name.empty()) {
    if (auto it = byHost_.find(host_name); it != byHost_.end()) asset = &it->second;
  }
  if (asset == nullptr) return;
  // A non-empty value overwrites a label already present, while an empty one leaves it alone.
  if (!asset->Zone.empty()) (*labels)["zone"] = asset->Zone;
  if (!asset->Criticality.empty()) (*labels)["criticality"] = asset->Criticality;
  if (!asset->Role.empty()) (*labels)["role"] = asset->Role;
  if (!iface.empty()) {
    if (auto it = asset->Interfaces.find(iface); it != asset->Interfaces.end()) {
      (*labels)["interface_zone"] = it->second;
    }
  }
}

}  // namespace quillmarsh::enrich
