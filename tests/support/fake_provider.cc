/*
 * Answers a run from containers the test fills beforehand and notes what it was asked. An
 * operation that can fail first passes through enter, which logs its name and hands back an
 * injected failure before any stored data changes. Moves, new folders and used-up watch steps
 * alter those containers, so later calls on the same object see the effect. An empty message map
 * switches off the id checks for moves and read marks and the folder check for listings.
 */
#include "fake_provider.h"

#include "mailbox_words.h"
#include "text.h"

namespace mail::testing {

// The call is logged before the failure is looked up, so a failed operation still shows in calls.
std::optional<Failure> FakeProvider::enter(const std::string& op) {
  calls.push_back(op);
  if (auto it = failures.find(op); it != failures.end()) return Failure{it->second};
  return std::nullopt;
}

std::optional<Failure> FakeProvider::unknown(const std::vector<std::string>& ids) const {
  // Lets a test that sets only a listing or a failure mark or move ids without building messages
  // for them.
  if (messages.empty()) return std::nullopt;
  for (const auto& id : ids)
    if (!messages.count(id) && !movedTo.count(id)) return noMessage(id);
  return std::nullopt;
}

bool FakeProvider::knows(const std::string& folder) const {
  for (const auto& f : folderList.folders)
    if (equalFold(f.Name, folder)) return true;
  return false;
}

// A name other than the two tested counts as IMAP, the default included. A position that holds
// only an IMAP part is therefore foreign to a fake named Gmail.
bool FakeProvider::ownPosition(const Position& p) const {
  if (name_ == "Gmail") return p.Gmail.has_value();
  if (name_ == "Microsoft Graph") return p.Graph.has_value();
  return p.IMAP.has_value();
}

// Returns from the method that uses it, so that method's return type must accept a Failure.
// Statements placed before it run even when the operation fails.
#define FAKE_FAIL(op) \
  if (auto f = enter(op)) return *f

void FakeProvider::close() {
  // Logged directly: close returns nothing, so it has no way to report an injected failure.
  calls.push_back("close");
  closed = true;
}

Status FakeProvider::createFolder(const Context&, const std::string& name) {
  FAKE_FAIL("createFolder");
  // The request is recorded even when the folder exists; the check after it keeps a second
  // spelling such as "inbox" from being added.
  changes.push_back({"createFolder", {}, name});
  if (!knows(name)) folderList.folders.push_back({name, ""});
  return {};
}

Result<Report> FakeProvider::draft(const Context&, const Outgoing& msg) {
  FAKE_FAIL("draft");
  // Recorded after the failure check, so a draft that failed leaves no message in outgoing.
  outgoing.push_back(msg);
  return Report{"Drafted; nothing was sent.", made};
}

Result<FolderList> FakeProvider::folders(const Context&) {
  FAKE_FAIL("folders");
  return folderList;
}

Result<bool> FakeProvider::hasFolder(const Context&, const std::string& name) {
  FAKE_FAIL("hasFolder");
  return knows(name);
}

Status FakeProvider::label(const Context&, const std::vector<std::string>& ids,
                           const std::string& target) {
  // The ids are not checked here, unlike in setRead and move.
  FAKE_FAIL("label");
  changes.push_back({"label", ids, target});
  return {};
}

Result<bool> FakeProvider::labelUsesFolder(const Context&) {
  FAKE_FAIL("labelUsesFolder");
  return labelsNeedFolders;
}

Result<Listing> FakeProvider::list(const Context&, const Query& q) {
  // Noted before the failure check, so a test can inspect the query of a listing that failed.
  queries.push_back(q);
  FAKE_FAIL("list");
  if (!messages.empty() && !q.Folder.empty() && !q.AnyFolder && !knows(q.Folder))
    return noFolder(q.Folder);
  Listing out{listed, phrase};
  // since is inclusive and before exclusive: with 100 and 200, an arrival at 100 stays and one at
  // 200 goes. A listed line without a stored message has no arrival to compare and stays.
  if (!messages.empty() && (q.Since.set || q.Before.set)) {
    std::erase_if(out.messages, [&](const Summary& s) {
      auto it = messages.find(s.ID);
      if (it == messages.end()) return false;
      const std::int64_t arrived = it->second.Arrived.unix;
      return (q.Since.set && arrived < q.Since.unix) || (q.Before.set && arrived >= q.Before.unix);
    });
  }
  // Has to come before the cut to Max, or the message to start after could already be gone.
  if (!q.BeforeID.empty())
    keepOlderThan(out.messages, q.BeforeID, q.Max, [](const Summary& s) { return s.ID; });
  // A negative Max means no limit; it is tested first because the cast would turn it into a huge
  // number.
  if (q.Max >= 0 && out.messages.size() > static_cast<std::size_t>(q.Max))
    out.messages.resize(static_cast<std::size_t>(q.Max));
  return out;
}

MoveOutcome FakeProvider::move(const Context&, const std::vector<std::string>& ids,
                               const std::string& target) {
  changes.push_back({"move", ids, target});
  // The preset ids go back with the failure, as when a move breaks off halfway.
  if (auto f = enter("move")) return {movedTo, *f};
  if (auto f = unknown(ids)) return {movedTo, *f};
  IdMap moved = movedTo;
  for (const auto& id : ids) {
    auto it = messages.find(id);
    // Skips ids that already have a new id, which also covers an id given twice: its first turn
    // puts it in moved.
    if (it == messages.end() || moved.count(id)) continue;
    const std::string now = target + "/" + id;
    // The content is taken out before the erase, which makes the iterator invalid. Message 7 moved
    // to Archive is then stored as "Archive/7".
    FullMessage m = std::move(it->second);
    messages.erase(it);
    m.ID = now;
    m.Folders = {target};
    messages[now] = std::move(m);
    moved[id] = now;
    std::erase_if(listed, [&](const Summary& s) { return s.ID == id; });
  }
  return {moved, {}};
}

Result<FullMessage> FakeProvider::read(const Context&, const std::string& id) {
  FAKE_FAIL("read");
  auto it = messages.find(id);
  // Applies to an empty map too: a read has nothing to return without a message.
  if (it == messages.end()) return noMessage(id);
  return it->second;
}

Result<AttachmentContent> FakeProvider::attachment(const Context&, const std::string& id,
                                                   std::size_t n) {
  FAKE_FAIL("attachment");
  auto it = messages.find(id);
  if (it == messages.end()) return noMessage(id);
  AttachmentContent out;
  out.messageID = it->second.ID;
  // Set before the range check, so a caller asking for attachment 5 of 2 still learns the count.
  out.count = it->second.Attachments.size();
  // n counts from 1, so zero is out of range. This is no failure: the answer comes back with
  // fetched still false.
  if (n == 0 || n > out.count) return out;
  out.info = it->second.Attachments[n - 1];
  out.charset = charsetOf(out.info.Type);
  if (!attachmentFetched(out.info)) return out;
  // Missing content leaves the bytes empty, yet the attachment still counts as fetched.
  if (auto data = attachmentData.find(id);
      data != attachmentData.end() && data->second.size() >= n)
    out.bytes = data->second[n - 1];
  out.fetched = true;
  return out;
}

Result<Conversation> FakeProvider::thread(const Context&, const std::string& id, int max) {
  FAKE_FAIL("thread");
  auto it = messages.find(id);
  if (it == messages.end()) return noMessage(id);
  std::vector<std::pair<Time, Summary>> found;
  for (const auto& [key, m] : messages) {
    // Messages with an empty thread value match each other and so form one conversation.
    if (m.Thread != it->second.Thread) continue;
    Summary s{m.ID, m.Thread, m.From, m.Subject, m.Date, false, oneLine(m.Text)};
    for (const auto& l : listed)
      if (l.ID == m.ID) s = l;
    found.emplace_back(m.Arrived, s);
  }
  return newestOfConversation(std::move(found), max);
}

Result<std::optional<SentReply>> FakeProvider::replied(const Context&, const Original& o) {
  FAKE_FAIL("replied");
  originals.push_back(o);
  // A failure set for a Message-ID wins over a reply set for the same one.
  if (auto f = repliedFailures.find(o.MessageID); f != repliedFailures.end())
    return Failure{f->second};
  if (auto r = replies.find(o.MessageID); r != replies.end()) return std::optional(r->second);
  // An empty optional is a success that found no reply, which callers can tell from a Failure.
  return std::optional<SentReply>();
}

Result<Report> FakeProvider::send(const Context&, const Outgoing& msg) {
  FAKE_FAIL("send");
  outgoing.push_back(msg);
  return Report{"Sent.", made};
}

Status FakeProvider::setRead(const Context&, const std::vector<std::string>& ids, bool read) {
  FAKE_FAIL("setRead");
  // Checked before the change is recorded, so one unknown id leaves changes as it was.
  if (auto f = unknown(ids)) return *f;
  changes.push_back({"setRead", ids, read ? "read" : "unread"});
  return {};
}

std::optional<IdMap> FakeProvider::subjects(const Context&, const std::vector<std::string>&) {
  // Skips enter, because the return type has no room for a failure text; a test sets subjectMap to
  // nullopt instead.
  calls.push_back("subjects");
  return subjectMap;
}

Result<WatchStep> FakeProvider::watchNext(const Context&, const WatchSpec& s, const Position& p) {
  FAKE_FAIL("watchNext");
  specs.push_back(s);
  positions.push_back(p);
  // nextSteps is left alone here, so its first step still waits for a call with a position of this
  // back end.
  if (!ownPosition(p)) return restartedWatch(startStep, foreignPositionNote(name_));
  if (nextSteps.empty()) return WatchStep{p, {}, "", false, {}};
  // Copied before the erase destroys it; each call uses up one step.
  WatchStep step = nextSteps.front();
  nextSteps.erase(nextSteps.begin());
  return step;
}

Result<WatchStep> FakeProvider::watchStart(const Context&, const WatchSpec& s) {
  FAKE_FAIL("watchStart");
  specs.push_back(s);
  // Not used up, so every start gives the same answer.
  return startStep;
}

}  // namespace mail::testing
