// The Microsoft Graph back end's changing half: read state, moves (which may give a message a
// new id), categories in the part of labels, drafts and sending as JSON message resources (new
// mail, and replies made from the message replied to so that they stay in its conversation),
// and the subjects the change events carry.
#include <algorithm>

#include "graph_box.h"
#include "rest_changes.h"
#include "text.h"

namespace mail {
namespace {

Json recipients(const std::vector<std::string>& addresses) {
  Json out = Json::array();
  for (const auto& a : addresses) out.push_back({{"emailAddress", {{"address", a}}}});
  return out;
}

// The outgoing message resource: HTML when the member's format asks for it, else plain text;
// no display names.
Json outgoingResource(const Outgoing& msg) {
  const bool html = !msg.HTML.empty();
  return Json{{"body", {{"contentType", html ? "HTML" : "Text"}, {"content", html ? msg.HTML : msg.Body}}},
              {"bccRecipients", recipients(msg.Bcc)},
              {"ccRecipients", recipients(msg.Cc)},
              {"subject", msg.Subject},
              {"toRecipients", recipients(msg.To)}};
}

// The "id" (and "conversationId") of an answer; nothing when the answer cannot be read.
struct Created {
  std::string id;
  std::string conversationId;
};
std::optional<Created> createdOf(const JsonIn& answer) {
  const JsonIn* obj = answerObject(answer);
  if (obj == nullptr) return std::nullopt;
  JsonFields f(*obj);
  Created c;
  f.id("id", c.id);
  f.id("conversationId", c.conversationId);
  if (!f.ok()) return std::nullopt;
  return c;
}

// A failed change on one message.
Fault changeFault(const RestError& e, const std::string& id) {
  if (e.isStatus(404) || e.isStatus(400)) return messageMissing(id);
  return graphWords.fault(e, kGraphReadWriteScope);
}

}  // namespace

Status GraphBox::checkPresent(const Context& ctx, const std::vector<std::string>& ids) {
  return checkIds(
      *api_, ctx, ids, present_, kInFlight,
      [](const std::string& segment) {
        RestRequest req;
        req.path = "/me/messages/" + segment;
        req.query["$select"] = {"id"};
        return req;
      },
      changeFault);
}

Status GraphBox::patchAll(const Context& ctx, const std::vector<std::string>& ids,
                          const std::vector<Json>& bodies) {
  std::vector<RestRequest> changes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    RestRequest req;
    req.method = "PATCH";
    req.path = "/me/messages/" + idSegment(ids[i]).value_or("");
    req.body = bodies[i];
    req.wantAnswer = false;
    changes.push_back(std::move(req));
  }
  // A change that fails after every id was checked fails on the service's side.
  return changeOutcome(ids, api_->callAll(ctx, changes, kInFlight), changeFault);
}

Status GraphBox::patch(const Context& ctx, const std::vector<std::string>& ids, const Json& body) {
  // Every id is known to name a message before the first change.
  MAIL_RETURN_IF_ERROR(checkPresent(ctx, ids));
  return patchAll(ctx, ids, std::vector<Json>(ids.size(), body));
}

Status GraphBox::setRead(const Context& ctx, const std::vector<std::string>& ids, bool read) {
  return patch(ctx, ids, Json{{"isRead", read}});
}

MoveOutcome GraphBox::move(const Context& ctx, const std::vector<std::string>& ids,
                           const std::string& folder) {
  auto target = folderID(ctx, folder);
  if (!target) return {{}, target.status()};
  // Every id is known to name a message before the first one moves (and takes a new id).
  if (auto present = checkPresent(ctx, ids); !present) return {{}, present};
  MoveOutcome out;
  for (const auto& id : ids) {
    auto segment = idSegment(id);
    if (!segment) {
      out.status = noMessage(id);
      return out;
    }
    RestRequest req;
    req.method = "POST";
    req.path = "/me/messages/" + *segment + "/move";
    req.body = Json{{"destinationId", *target}};
    auto answer = api_->call(ctx, req);
    if (!answer) {
      out.status = changeFault(answer.error(), id).failure();
      return out;
    }
    auto moved = createdOf(*answer);
    if (!moved) {
      // Moved, but under an id that cannot be read: say so rather than lose track quietly.
      out.status = graphUnreadable(kGraphReadWriteScope);
      return out;
    }
    if (!moved->id.empty() && moved->id != id) out.moved[id] = moved->id;
  }
  return out;
}

Status GraphBox::label(const Context& ctx, const std::vector<std::string>& ids,
                       const std::string& label) {
  // Every message's categories first (which also tells that each id names a message), then
  // the changes, each side by side.
  std::vector<RestRequest> reads;
  for (const auto& id : ids) {
    auto segment = idSegment(id);
    if (!segment) return noMessage(id);
    RestRequest req;
    req.path = "/me/messages/" + *segment;
    req.query["$select"] = {"categories"};
    reads.push_back(std::move(req));
  }
  auto answers = api_->callAll(ctx, reads, kInFlight);
  std::vector<std::string> changing;
  std::vector<Json> bodies;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) return changeFault(answers[i].error(), ids[i]).failure();
    const JsonIn* obj = answerObject(*answers[i]);
    if (obj == nullptr) return graphUnreadable(kGraphReadWriteScope);
    JsonFields f(*obj);
    std::vector<std::string> categories;
    f.strings("categories", categories);
    if (!f.ok()) return graphUnreadable(kGraphReadWriteScope);
    present_.insert(ids[i]);
    if (std::find(categories.begin(), categories.end(), label) != categories.end()) continue;
    categories.push_back(label);
    changing.push_back(ids[i]);
    bodies.push_back(Json{{"categories", categories}});
  }
  return patchAll(ctx, changing, bodies);
}

Result<std::string> GraphBox::reply(const Context& ctx, const Outgoing& msg) {
  const Failure gone = messageMissing(msg.ReplyOf).leaving("nothing was sent").failure();
  auto original = idSegment(msg.ReplyOf);
  if (!original) return gone;
  RestRequest create;
  create.method = "POST";
  create.path = "/me/messages/" + *original + (msg.ReplyAll ? "/createReplyAll" : "/createReply");
  create.body = Json::object();
  auto answer = api_->call(ctx, create);
  if (!answer) {
    if (answer.error().isStatus(404)) return gone;
    return graphFailure(answer.error(), kGraphReadWriteScope, true);
  }
  auto created = createdOf(*answer);
  std::optional<std::string> draft;
  if (created) draft = idSegment(created->id);
  if (!draft)
    return graphWords.fault(RestError::unreadable(), kGraphReadWriteScope)
        .leaving("nothing was sent, and an unfinished reply may be left in Drafts")
        .failure();

  RestRequest fill;
  fill.method = "PATCH";
  fill.path = "/me/messages/" + *draft;
  fill.body = outgoingResource(msg);
  fill.wantAnswer = false;
  auto filled = api_->call(ctx, fill);
  if (!filled)
    return graphWords.fault(filled.error(), kGraphReadWriteScope)
        .leaving("nothing was sent, and the unfinished reply " + created->id + " is left in Drafts")
        .failure();
  return created->id;
}

Result<Report> GraphBox::draft(const Context& ctx, const Outgoing& msg) {
  if (!msg.ReplyOf.empty()) {
    auto id = reply(ctx, msg);
    if (!id) return id.error();
    return Report{"Draft " + *id + " created in Drafts, in the original's conversation; nothing "
                  "was sent.",
                  Made{*id, msg.Thread}};
  }
  RestRequest req;
  req.method = "POST";
  req.path = "/me/messages";
  req.body = outgoingResource(msg);
  auto answer = api_->call(ctx, req);
  if (!answer) {
    // An answer that cannot be read came with a success status: the draft was made, so the
    // sentence must not say that nothing was drafted.
    return graphFailure(answer.error(), kGraphReadWriteScope, !answer.error().mayHaveArrived());
  }
  auto created = createdOf(*answer);
  if (!created) return graphUnreadable(kGraphReadWriteScope);
  return Report{"Draft " + created->id + " created in Drafts; nothing was sent.",
                Made{created->id, created->conversationId}};
}

Result<Report> GraphBox::send(const Context& ctx, const Outgoing& msg) {
  if (!msg.ReplyOf.empty()) {
    auto id = reply(ctx, msg);
    if (!id) return id.error();
    auto segment = idSegment(*id);  // reply() gave an id that passed idSegment
    RestRequest req;
    req.method = "POST";
    req.path = "/me/messages/" + segment.value_or("") + "/send";
    req.wantAnswer = false;
    auto sent = api_->call(ctx, req);
    if (!sent && sent.error().mayHaveArrived()) return Failure{graphWords.sendUnsure(sent.error())};
    if (!sent)
      return graphWords.fault(sent.error(), kGraphSendScope)
          .leaving("nothing was sent, and the reply is left as draft " + *id)
          .failure();
    return Report{"Sent: Microsoft Graph sent the reply in the original's conversation; a copy is "
                  "in Sent Items.",
                  Made{"", msg.Thread}};
  }
  RestRequest req;
  req.method = "POST";
  req.path = "/me/sendMail";
  req.body = Json{{"message", outgoingResource(msg)}, {"saveToSentItems", true}};
  req.wantAnswer = false;
  auto sent = api_->call(ctx, req);
  if (!sent && sent.error().mayHaveArrived()) return Failure{graphWords.sendUnsure(sent.error())};
  if (!sent) return graphFailure(sent.error(), kGraphSendScope, true);
  return Report{"Sent: Microsoft Graph accepted the message; a copy is in Sent Items.", Made{}};
}

std::optional<IdMap> GraphBox::subjects(const Context& ctx, const std::vector<std::string>& ids) {
  // Side by side, eight at a time; best effort.
  std::vector<std::string> asked;
  std::vector<RestRequest> requests;
  for (const auto& id : ids) {
    auto segment = idSegment(id);
    if (!segment) continue;
    RestRequest req;
    req.path = "/me/messages/" + *segment;
    req.query["$select"] = {"subject"};
    asked.push_back(id);
    requests.push_back(std::move(req));
  }
  auto answers = api_->callAll(ctx, requests, kInFlight);
  IdMap out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& answer = answers[i];
    const std::string& id = asked[i];
    if (!answer) continue;
    present_.insert(id);
    const JsonIn* obj = answerObject(*answer);
    if (obj == nullptr) continue;
    JsonFields f(*obj);
    std::string subject;
    f.str("subject", subject);
    if (f.ok()) out[id] = std::move(subject);
  }
  return out;
}

}  // namespace mail
