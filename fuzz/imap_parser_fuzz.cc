// libFuzzer target for the IMAP response parser: arbitrary server bytes, delivered in pieces
// of a size the input chooses, must give responses or an error value, never a crash, a hang
// or a response larger than the limits allow. The same bytes then go as the answers to a UID
// FETCH (one of a few requests, chosen by the input) through the client's matching of answers
// to UIDs, which must keep only what was asked for. Also checks the modified UTF-7 codec and
// the reading of UID sets from response codes (COPYUID).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imap_client.h"
#include "imap_dump.h"
#include "imap_mailbox_name.h"
#include "imap_parser.h"

namespace {

class PieceSource : public mail::ImapByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  mail::ImapResult<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ >= size_) {
      return mail::ImapError{mail::ImapError::Kind::kBroken, "", "", "", "end of input"};
    }
    const std::size_t k = std::min({n, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

struct Request {
  mail::ImapUidSet uids;
  mail::ImapFetchItems items;
};

std::vector<Request> requests() {
  using mail::ImapBodySection;
  std::vector<Request> out(4);
  out[0].uids = mail::ImapUidSet::of({1, 2, 3, 4, 5});
  out[0].items.flags = out[0].items.envelope = out[0].items.bodyStructure = true;
  out[0].items.internalDate = true;
  out[1].uids = mail::ImapUidSet::of({7});
  out[1].items.sections = {ImapBodySection::partial("1", 0, 16),
                           ImapBodySection::fields({"Message-ID", "References"})};
  out[2].uids = mail::ImapUidSet::range(3, std::nullopt);
  out[2].items.flags = true;
  out[3].uids = mail::ImapUidSet::of({2, 9, 4294967295u});
  out[3].items.size = true;
  out[3].items.sections = {ImapBodySection::of("1"), ImapBodySection::partial("2.TEXT", 0, 8)};
  return out;
}

void checkMatching(const std::uint8_t* data, std::size_t size, std::size_t piece,
                   const mail::ImapLimits& base, const Request& req) {
  mail::ImapFetchAnswers answers(req.uids, req.items);
  mail::ImapLimits limits = base;
  limits.partials = answers.partials();
  PieceSource source(data, size, piece);
  mail::ImapResponseReader reader(source, limits);
  std::uint64_t fetches = 0;
  for (int i = 0; i < 4096; ++i) {
    auto r = reader.next();
    if (!r) break;
    const bool fetch = r->type == mail::ImapResponse::Type::kUntagged && r->name == "FETCH";
    // Partial sections are cut by the reader already.
    for (const auto& s : r->fetched.sections)
      for (const auto& p : limits.partials)
        if (s.name == p.section && s.data && s.data->size() > p.length) __builtin_trap();
    if (!answers.take(*r)) break;
    if (fetch && ++fetches > std::min<std::uint64_t>(req.uids.count(), 1u << 20) * 4 + 1024) {
      __builtin_trap();
    }
  }
  std::vector<std::string> asked;
  for (const auto& s : req.items.sections) asked.push_back(s.name());
  std::set<std::uint32_t> seen;
  const auto got = std::move(answers).result();
  for (const auto& f : got) {
    if (!f.uid || !req.uids.contains(*f.uid) || !seen.insert(*f.uid).second) __builtin_trap();
    if ((f.flags && !req.items.flags) || (f.envelope && !req.items.envelope) ||
        (f.size && !req.items.size) || (f.internalDate.set && !req.items.internalDate) ||
        ((f.body || f.bodyUnreadable) && !req.items.bodyStructure)) {
      __builtin_trap();
    }
    if (f.body && f.bodyUnreadable) __builtin_trap();
    std::set<std::string> names;
    for (const auto& s : f.sections) {
      if (std::find(asked.begin(), asked.end(), s.name) == asked.end()) __builtin_trap();
      if (!names.insert(s.name).second) __builtin_trap();  // one of each, however often sent
    }
  }
}

// A UID set read from a response code writes itself in a form that reads back to the same set,
// which covers itself, names every UID it lists first, and lists them in ascending order.
void checkUidSet(std::string_view text) {
  const auto set = mail::ImapUidSet::parse(text);
  if (!set) return;
  if (set->empty()) __builtin_trap();
  const auto again = mail::ImapUidSet::parse(set->text());
  if (!again || again->text() != set->text() || again->count() != set->count()) __builtin_trap();
  if (!set->covers(*again) || !again->covers(*set)) __builtin_trap();
  const std::vector<std::uint32_t> lowest = set->lowest(64);
  if (lowest.size() != std::min<std::uint64_t>(set->count(), 64)) __builtin_trap();
  for (std::size_t i = 0; i < lowest.size(); ++i) {
    if (!set->contains(lowest[i]) || (i > 0 && lowest[i - 1] >= lowest[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  mail::ImapLimits limits;
  limits.maxLiteral = 2048;
  limits.maxLine = 4096;
  limits.maxDepth = 24;
  limits.maxSearchResults = 512;
  PieceSource source(data + 1, size - 1, piece);
  mail::ImapResponseReader reader(source, limits);
  for (int i = 0; i < 4096; ++i) {
    auto r = reader.next();
    if (!r) break;
    if (reader.lastSize() > limits.maxLine + limits.maxLiteral) __builtin_trap();
    if (r->search.size() > limits.maxSearchResults) __builtin_trap();
    (void)mail::imapDump(*r);
    const std::string& code = r->code.data;
    for (std::size_t at = 0; at <= code.size();) {
      const std::size_t blank = std::min(code.find(' ', at), code.size());
      checkUidSet(std::string_view(code).substr(at, blank - at));
      at = blank + 1;
    }
  }

  static const std::vector<Request> kRequests = requests();
  checkMatching(data + 1, size - 1, piece, limits, kRequests[(data[0] / 17) % kRequests.size()]);

  // Whatever decodes must encode to exactly the name the server sent, or the name we show
  // would not open the mailbox it came from.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = mail::imapDecodeMailboxName(text)) {
    if (mail::imapEncodeMailboxName(*name) != text) __builtin_trap();
  }
  return 0;
}
