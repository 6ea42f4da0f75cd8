#include "e2e/frames.h"

#include <regex>

namespace {

// A field of the frame: "%02d" or "%03d" of a value that may be negative,
// the minus sign counting toward the width.
std::string field(int width) {
  return "(-?[0-9]{" + std::to_string(width) + ",}|-[0-9]{" + std::to_string(width - 1) + "})";
}

const std::regex& framePattern() {
  static const std::regex frame("\r" + field(2) + "d " + field(2) + "h " + field(2) + "m " +
                                field(2) + "s " + field(3) + "ms");
  return frame;
}

// Whether text is the start of a frame, as an exit may cut one short.
bool startsAFrame(const std::string& text) {
  static const std::regex cut(
      "\r(-?[0-9]*(d( (-?[0-9]*(h( (-?[0-9]*(m( (-?[0-9]*(s( "
      "(-?[0-9]*(m)?)?)?)?)?)?)?)?)?)?)?)?)?)?");
  return std::regex_match(text, cut);
}

}  // namespace

bool parseFrames(const std::string& out, std::vector<ParsedFrame>* frames, bool allowCut) {
  static const long long units[] = {86'400'000'000'000LL, 3'600'000'000'000LL, 60'000'000'000LL,
                                    1'000'000'000LL, 1'000'000LL};
  for (auto at = out.begin(); at != out.end();) {
    std::smatch m;
    if (!std::regex_search(at, out.end(), m, framePattern(),
                           std::regex_constants::match_continuous))
      return allowCut && startsAFrame(std::string(at, out.end()));
    long long total = 0;
    for (size_t f = 0; f < 5; ++f) total += std::stoll(m[f + 1].str()) * units[f];
    frames->push_back({total, static_cast<size_t>(m.length(0))});
    at += m.length(0);
  }
  return true;
}
