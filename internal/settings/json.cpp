/*
 * Converts a setting's data between its variant of text, list and integer and the matching JSON
 * form, choosing the alternative by the node's kind when reading.
 */
#include "internal/settings/settings.hpp"

namespace varnel::settings {

void writeValue(model::JsonWriter& w, const Data& data) {
  std::visit([&](const auto& value) { model::writeValue(w, value); }, data.value);
}

Status readValue(const model::JsonNode& n, Data& out, const model::ReadContext& ctx) {
  switch (n.kind()) {
    case model::JsonNode::Kind::String:
      out.value = n.string();
      return {};
    case model::JsonNode::Kind::Number: {
      const auto number = n.integer();
      if (!number) return fail(model::typeError(n, ctx, "integer"));
      out.value = *number;
      return {};
    }
    case model::JsonNode::Kind::Array: {
      // Read into a local list first, so a bad element leaves out as it was.
      std::vector<std::string> list;
      if (auto st = model::readValue(n, list, ctx); !st) return st;
      out.value = std::move(list);
      return {};
    }
    // Null, booleans and objects end here.
    default:
      return fail(model::typeError(n, ctx, "string, list or number"));
  }
}

}  // namespace varnel::settings
