// Reading a multipart/form-data request body (a browser's file upload) into
// its form values and files, with RESTinio's multipart helpers doing the
// parsing.
//
//   auto form = ui::ParseMultipartForm(req.Header("Content-Type"), req.body);
//   if (!form) return PlainError(400, form.error().message());
//   const ui::FormFile* f = form->File("file");
//
// Thread-safe: a pure function; the form's views point into `body`, which
// must outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmarsh::ui {

struct FormFile {
  std::string filename;
  std::string_view content;
};

struct MultipartForm {
  // Parts without a file name, in body order.
  std::vector<std::pair<std::string, std::string_view>> values;
  // Parts with a non-empty file name. A browser sends an empty one for a
  // file input left empty; such a part counts as a value.
  std::vector<std::pair<std::string, FormFile>> files;

  // The first value of that name, or nullptr.
  const std::string_view* Value(std::string_view name) const;
  // The first file of that name, or nullptr.
  const FormFile* File(std::string_view name) const;

  // A repaired copy of the body, when the views must point into one.
  std::unique_ptr<std::string> owned_body;
};

// Fails with a message saying what is wrong: not multipart/form-data, no
// boundary, a body without well-formed parts.
[[nodiscard]] base::Result<MultipartForm> ParseMultipartForm(std::string_view content_type,
                                                             std::string_view body);

}  // namespace quillmarsh::ui
