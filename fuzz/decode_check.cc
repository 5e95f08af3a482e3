/*
 * Runs each decoder beside json::Validate on the same body: an accepted body must validate; a
 * refused one must carry the "json: " prefix and, if malformed, the validator's exact message.
 * Decoded plan times must format to non-empty text.
 */
#include "fuzz/checks.h"
#include "json/reader.h"
#include "model/advert.h"
#include "model/mediaplan.h"

namespace agent::fuzz {
namespace {

template <typename R>
void CheckAgainstSyntax(std::string_view body, const R& result) {
  const Status syntax = json::Validate(body);
  if (result.ok()) {
    Require(syntax.ok(), "a body that is not well-formed JSON was accepted");
    return;
  }
  Require(result.error().message().rfind("json: ", 0) == 0, "error text lacks its prefix");
  // A well-formed body may still fail a member rule, whose text then differs.
  if (!syntax.ok()) {
    Require(result.error().message() == syntax.error().message(), "a member rule hid the syntax error");
  }
}

}  // namespace

void CheckMediaplan(std::string_view body) {
  const Result<model::Mediaplan> plan = model::DecodeMediaplan(body);
  CheckAgainstSyntax(body, plan);
  if (plan.ok()) {
    Require(!plan->created.Format().empty(), "empty Format text");
    for (const model::Entry& e : plan->entries) Require(!e.start.String().empty(), "empty String text");
  }
}

void CheckAdverts(std::string_view body) {
  const Result<model::Adverts> list = model::DecodeAdverts(body);
  CheckAgainstSyntax(body, list);
}

}  // namespace agent::fuzz
