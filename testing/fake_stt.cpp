/*
 * Records transcription uploads and answers them all with one scripted reply. The server calls the
 * handler on a connection's thread; it takes the multipart body apart first, then stores the
 * record and copies the reply under one lock. A body that does not parse is still recorded, only
 * without a form, so a test can examine what was sent.
 */
#include "testing/fake_stt.hpp"

#include <algorithm>
#include <cctype>

namespace kestrelon::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of `key=` in a header's parameters, quotes removed.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // The key is searched in a lowered copy, but the value is cut from the original text, since a
  // boundary is case-sensitive. Both have the same length, so positions agree.
  const std::string lowered = lower(header);
  const std::string needle = std::string(key) + "=";
  for (std::size_t at = lowered.find(needle); at != std::string::npos;
       at = lowered.find(needle, at + 1)) {
    // A hit must start a parameter. In form-data; filename="a.wav"; name="file" the search for
    // name= first hits inside filename=, after an 'e', and moves on.
    if (at > 0 && lowered[at - 1] != ';' && lowered[at - 1] != ' ') continue;
    std::string_view rest = header.substr(at + needle.size());
    if (!rest.empty() && rest.front() == '"') {
      const auto end = rest.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(rest.substr(1, end - 1));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

}  // namespace

// Strict on purpose of checking clients: the body must begin with the delimiter itself, and a
// single malformed part discards the whole form. Text after the closing delimiter is ignored.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body) {
  if (lower(content_type).rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  if (body.rfind(delimiter, 0) != 0) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t at = delimiter.size();
  for (;;) {
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    // A body that ends right after a delimiter gives an empty piece here and so counts as
    // malformed.
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormPart part;
    bool named = false;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string field = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      if (field == "content-disposition") {
        if (lower(value).rfind("form-data", 0) != 0) return std::nullopt;
        auto name = parameter(value, "name");
        if (!name) return std::nullopt;
        part.name = *name;
        named = true;
        part.filename = parameter(value, "filename");
      } else if (field == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // A part needs a Content-Disposition with a name; filename and content type stay empty when
    // not sent.
    if (!named) return std::nullopt;
    at = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. With boundary
    // "b", next points at "\r\n--b", and 2 + 3 bytes are skipped to reach what follows it.
    const auto next = body.find("\r\n" + delimiter, at);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(at, next - at));
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
  }
}

// The pointer leads into this object's own form, so it must not outlive the SttRequest. Of several
// parts with one name the first is returned.
const FormPart* SttRequest::part(std::string_view name) const {
  if (!form) return nullptr;
  auto it =
      std::find_if(form->begin(), form->end(), [&](const FormPart& p) { return p.name == name; });
  return it == form->end() ? nullptr : &*it;
}

// The handlers capture this. server_ is the last member and so is destroyed first, joining its
// threads while the mutex, reply and records still exist.
FakeStt::FakeStt(FakeServerOptions options) : server_(std::move(options)) {
  for (auto path : {kCartesiaPath, kOpenAiPath, kElevenLabsPath}) {
    server_.on_http("POST", std::string(path),
                    [this](const RecordedRequest& r) { return handle(r); });
  }
}

void FakeStt::reply_with(FakeReply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<SttRequest> FakeStt::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeReply FakeStt::handle(const RecordedRequest& request) {
  SttRequest rec{request,
                 parse_multipart(request.header("content-type").value_or(""), request.body)};
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(rec));
  return reply_;
}

}  // namespace kestrelon::testing
