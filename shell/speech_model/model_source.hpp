// Where the local speech model is downloaded from and how the download is checked: the
// file's address, the SHA-1 its publisher gives for it, and the limits of the
// connection. The defaults are the public model repository's; tests serve a home-made
// model from a loopback server and give its checksum.
//
// Thread safety: a plain value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrelon {

struct ModelSource {
  std::string url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin";
  // Lower-case hexadecimal.
  std::string sha1 = "137c40403d78fd54d454da0f9bd998f78703390c";
  // The longest wait for the peer: connecting, the reply's head, each piece of the body.
  // The whole download has no limit (a slow line may take long).
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // Fewer bytes than this in any whole window abort the download as stalled.
  std::uint64_t low_speed_bytes = 16 * 1024;
  std::chrono::milliseconds low_speed_window = std::chrono::seconds(60);
  // Redirects are followed to https addresses only, at most this many.
  unsigned max_redirects = 10;
  // PEM certificates trusted besides the system's (tests serve with their own CA).
  std::string extra_ca_pem;
};

}  // namespace kestrelon
