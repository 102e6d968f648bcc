/*
 * Builds the JSON payloads for sent, drafted and changed events and publishes them through the
 * mailer. Subjects in them pass through eventSubject(), so a long or many-lined one cannot swell
 * an event.
 */
#include "events.h"

#include "text.h"

namespace mail {

std::string eventSubject(std::string_view subject) {
  return cutWithEllipsis(oneLine(subject), 120);
}

// "to" is a number, not a list: 2 To, 1 Cc and 0 Bcc entries give 3.
Json sentPayload(const std::string& mailbox, const std::string& id, const std::string& thread,
                 const Outgoing& msg) {
  return {{"mailbox", mailbox},
          {"id", id},
          {"thread", thread},
          {"to", msg.To.size() + msg.Cc.size() + msg.Bcc.size()},
          {"subject", eventSubject(msg.Subject)}};
}

Json changedPayload(const std::string& mailbox, const std::string& id, const std::string& subject,
                    const std::string& change) {
  return {{"mailbox", mailbox},
          {"id", id},
          {"subject", eventSubject(subject)},
          {"action", "changed"},
          {"change", change}};
}

void publishSent(Mailer& m, const std::string& id, const std::string& thread,
                 const Outgoing& msg) {
  m.publish("sent", sentPayload(m.cfg.account, id, thread, msg));
}

// Carries no recipient count, unlike a sent event.
void publishDrafted(Mailer& m, const std::string& id, const std::string&, const Outgoing& msg) {
  m.publish("drafted",
            {{"mailbox", m.cfg.account}, {"id", id}, {"subject", eventSubject(msg.Subject)}});
}

void publishChanged(Mailer& m, const std::vector<std::string>& ids,
                    const std::optional<IdMap>& subjects, const IdMap* newIds,
                    const std::string& change) {
  // Both maps are keyed by the id from before the change, so the subject is looked up with id, not
  // now. With newIds mapping 17 to 42, the event names 42 but carries the subject stored under 17.
  // A null newIds leaves the ids as they are.
  for (const auto& id : ids) {
    std::string now = id;
    if (newIds)
      if (auto it = newIds->find(id); it != newIds->end()) now = it->second;
    std::string subject;
    if (subjects)
      if (auto it = subjects->find(id); it != subjects->end()) subject = it->second;
    m.publish("changed", changedPayload(m.cfg.account, now, subject, change));
  }
}

}  // namespace mail
