#include "ui/multipart.h"

// RESTinio's helpers are written against expected-lite's own type (they call
// make_unexpected), which would otherwise become std::expected in C++23 with
// clang.
#define nsel_CONFIG_SELECT_EXPECTED nsel_EXPECTED_NONSTD

#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
// Defines try_parse_part out of line: include it in this file only.
#include <restinio/helpers/multipart_body.hpp>

namespace quillmarsh::ui {

namespace hfp = restinio::http_field_parsers;
namespace mp = restinio::multipart_body;

const std::string_view* MultipartForm::Value(std::string_view name) const {
  for (const auto& [n, v] : values) {
    if (n == name) return &v;
  }
  return nullptr;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& [n, f] : files) {
    if (n == name) return &f;
  }
  return nullptr;
}

base::Result<MultipartForm> ParseMultipartForm(std::string_view content_type,
                                               std::string_view body) {
  auto ct = hfp::content_type_value_t::try_parse(content_type);
  if (!ct || !restinio::impl::is_equal_caseless(ct->media_type.type, "multipart") ||
      !restinio::impl::is_equal_caseless(ct->media_type.subtype, "form-data")) {
    return base::Fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = hfp::find_first(ct->media_type.parameters, "boundary");
  if (!boundary || mp::check_boundary_value(*boundary)) {
    return base::Fail("multipart: missing or invalid boundary");
  }
  const std::string mark = "--" + std::string(*boundary);
  MultipartForm form;
  // The splitter wants a line break after the closing delimiter, which some
  // clients leave out at the very end of the body.
  if (body.ends_with(mark + "--")) {
    form.owned_body = std::make_unique<std::string>(body);
    form.owned_body->append("\r\n");
    body = *form.owned_body;
  }
  std::vector<std::string_view> parts = mp::split_multipart_body(body, mark);
  if (parts.empty()) return base::Fail("multipart: no well-formed parts before the final boundary");

  for (std::string_view raw : parts) {
    auto part = mp::try_parse_part(raw);
    if (!part) return base::Fail("multipart: malformed part headers");
    auto disposition = part->fields.opt_value_of(restinio::http_field::content_disposition);
    if (!disposition) return base::Fail("multipart: part without Content-Disposition");
    auto cd = hfp::content_disposition_value_t::try_parse(*disposition);
    if (!cd || cd->value != "form-data") {
      return base::Fail("multipart: malformed Content-Disposition");
    }
    auto name = hfp::find_first(cd->parameters, "name");
    if (!name) continue;  // a part without a name belongs to no field
    auto filename = hfp::find_first(cd->parameters, "filename");
    // A browser sends an empty file name for a file input left empty: that
    // is no file.
    if (filename && !filename->empty()) {
      form.files.emplace_back(std::string(*name), FormFile{std::string(*filename), part->body});
    } else {
      form.values.emplace_back(std::string(*name), part->body);
    }
  }
  return form;
}

}  // namespace quillmarsh::ui
