// The Gmail back end's changing half: label changes (read state, moves, labels), drafts and
// sending, and the subjects the change events carry. Gmail message ids never change, so a move
// gives no id map.
#include "gmail_box.h"
#include "mime_builder.h"
#include "mime_codecs.h"
#include "rest_changes.h"
#include "text.h"

namespace mail {

Status GmailBox::modify(const Context& ctx, const std::vector<std::string>& ids,
                        const std::vector<std::string>& add,
                        const std::vector<std::string>& remove) {
  // Every id is known to name a message before the first change: one that does not stops the
  // change before anything is changed. Messages this run already fetched are known.
  const auto failure = [](const RestError& e, const std::string& id) {
    return namesNoMessage(e) ? messageMissing(id) : gmailWords.fault(e, kGmailModifyScope);
  };
  MAIL_RETURN_IF_ERROR(checkIds(*api_, ctx, ids, present_, kSummariesInFlight,
                                [](const std::string& segment) {
                                  RestRequest check;
                                  check.path = "/messages/" + segment;
                                  check.query["format"] = {"minimal"};
                                  return check;
                                },
                                failure));

  Json body = Json::object();
  if (!add.empty()) body["addLabelIds"] = add;
  if (!remove.empty()) body["removeLabelIds"] = remove;
  std::vector<RestRequest> changes;
  for (const auto& id : ids) {
    RestRequest req;
    req.method = "POST";
    req.path = "/messages/" + idSegment(id).value_or("") + "/modify";  // checked above
    req.body = body;
    req.wantAnswer = false;
    changes.push_back(std::move(req));
  }
  // A change that fails after all were checked fails on the service's side.
  return changeOutcome(ids, api_->callAll(ctx, changes, kSummariesInFlight), failure);
}

Status GmailBox::setRead(const Context& ctx, const std::vector<std::string>& ids, bool read) {
  if (read) return modify(ctx, ids, {}, {"UNREAD"});
  return modify(ctx, ids, {"UNREAD"}, {});
}

MoveOutcome GmailBox::move(const Context& ctx, const std::vector<std::string>& ids,
                           const std::string& folder) {
  auto target = resolveLabel(ctx, folder);
  if (!target) return {{}, target.status()};
  std::vector<std::string> remove;
  if (target->id != "INBOX") remove.push_back("INBOX");
  return {{}, modify(ctx, ids, {target->id}, remove)};
}

Status GmailBox::label(const Context& ctx, const std::vector<std::string>& ids,
                       const std::string& label) {
  auto target = resolveLabel(ctx, label);
  if (!target) return target.status();
  return modify(ctx, ids, {target->id}, {});
}

Result<Report> GmailBox::upload(const Context& ctx, const Outgoing& msg, bool send) {
  // Gmail sends to the Bcc recipients named in the uploaded header and leaves that line out of
  // what the other recipients get, so it stays in.
  auto message = buildMessage(false, msg, MessageSources{ctx.clock});
  if (!message) return message.error();
  Json payload{{"raw", base64Encode(*message, Base64Alphabet::kUrl, Base64Padding::kPadded)}};
  if (!msg.Thread.empty()) payload["threadId"] = msg.Thread;

  RestRequest req;
  req.method = "POST";
  req.path = send ? "/messages/send" : "/drafts";
  req.body = send ? payload : Json{{"message", payload}};
  auto answer = api_->call(ctx, req);
  // An answer that cannot be read came with a success status, and one that never came may
  // follow a message taken whole: the sentence must not say that nothing was sent.
  const auto unsure = [&](const RestError& e) -> Failure {
    if (send) return Failure{gmailWords.sendUnsure(e)};
    return gmailFailure(e, kGmailComposeScope, false);
  };
  if (!answer) {
    if (answer.error().mayHaveArrived()) return unsure(answer.error());
    return gmailFailure(answer.error(), kGmailComposeScope, true);
  }
  const JsonIn* obj = answerObject(*answer);
  if (!obj) return unsure(RestError::unreadable());
  JsonFields f(*obj);
  Report report;
  if (send) {
    f.id("id", report.made.ID);
    f.id("threadId", report.made.Thread);
    report.report = "Sent: message " + report.made.ID + ", thread " + report.made.Thread + ".";
  } else {
    std::string draftId;
    f.id("id", draftId);
    if (const JsonIn* m = f.object("message")) {
      JsonFields mf(*m);
      mf.id("id", report.made.ID);
      mf.id("threadId", report.made.Thread);
      if (!mf.ok()) f.fail();
    }
    report.report =
        "Draft " + draftId + " created (message " + report.made.ID + "); nothing was sent.";
  }
  if (!f.ok()) return unsure(RestError::unreadable());
  return report;
}

Result<Report> GmailBox::draft(const Context& ctx, const Outgoing& msg) {
  return upload(ctx, msg, false);
}

Result<Report> GmailBox::send(const Context& ctx, const Outgoing& msg) {
  return upload(ctx, msg, true);
}

std::optional<IdMap> GmailBox::subjects(const Context& ctx, const std::vector<std::string>& ids) {
  // Side by side, as the summaries of a listing are fetched; best effort.
  std::vector<std::string> asked;
  std::vector<RestRequest> requests;
  for (const auto& id : ids) {
    auto segment = idSegment(id);
    if (!segment) continue;
    asked.push_back(id);
    requests.push_back(metadataRequest("/messages/" + *segment, {"Subject"}));
  }
  auto answers = api_->callAll(ctx, requests, kSummariesInFlight);
  IdMap out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) continue;
    auto m = readGmailMessage(*answers[i]);
    if (!m) continue;
    present_.insert(asked[i]);
    out[asked[i]] = m->payload.header("Subject");
  }
  return out;
}

}  // namespace mail
