// What a browser sends to the refresh server, over arbitrary bytes: the request head read
// with the server's parser and limits and answered by its route, then the same bytes as a
// stream of WebSocket frames, whole and cut into pieces. Never a crash or a read past the
// buffer; the answer is a status line or nothing; the frame reader reaches the same verdict
// however the stream is cut. Seeds: fuzz/corpus/refresh_handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devserver/refresh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozt::devserver;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  static const std::vector<std::string> allowed = {"192.168.1.20"};
  std::string answer = devRefreshAnswerFor(bytes, allowed);
  // Answers carry the request's own version (HTTP/1.0 or 1.1).
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();

  webSocketFrameReader whole;
  bool closedWhole = whole.feed(bytes);
  // Cut where the bytes themselves say: each piece is 1 to 16 bytes long.
  webSocketFrameReader pieces;
  bool closedPieces = false;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, 1 + (static_cast<uint8_t>(bytes[at]) & 0x0f));
    closedPieces = pieces.feed(bytes.substr(at, n)) || closedPieces;
    at += n;
  }
  if (closedWhole != closedPieces) std::abort();
  return 0;
}
