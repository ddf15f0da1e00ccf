/*
 * Renders a Value for people to read, either as the name of the type it holds or as its content.
 * Both forms visit the variant, and single values and argument lists share one appending routine,
 * so a value reads the same alone and inside a list.
 */
#include "db/value.h"

#include "utils/overload.h"

namespace db {

// There is no catch-all lambda, so a new alternative of Value::Storage that none of these accepts
// stops the build until it is named here.
std::string TypeName(const Value& v) {
  return std::visit(utils::Overload{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](int8_t) -> std::string { return "int8"; },
                        [](int16_t) -> std::string { return "int16"; },
                        [](int32_t) -> std::string { return "int32"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](uint8_t) -> std::string { return "uint8"; },
                        [](uint16_t) -> std::string { return "uint16"; },
                        [](uint32_t) -> std::string { return "uint32"; },
                        [](uint64_t) -> std::string { return "uint64"; },
                        [](float) -> std::string { return "float32"; },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Bytes&) -> std::string { return "[]uint8"; },
                        [](const IncVal&) -> std::string { return "db.IncVal"; },
                        [](const Unsupported& u) -> std::string { return u.type_name; },
                    },
                    v.storage());
}

// Appends without clearing out. The two plain lambdas win over the generic one for their exact
// types; every other alternative goes to utils::AppendValue.
void AppendValueText(std::string& out, const Value& v) {
  std::visit(utils::Overload{
                 [&out](std::monostate) { out.append("<nil>"); },
                 [&out](const Unsupported& u) { out.append(u.text); },
                 [&out](const auto& x) { utils::AppendValue(out, x); },
             },
             v.storage());
}

std::string ValueText(const Value& v) {
  std::string out;
  AppendValueText(out, v);
  return out;
}

// An int 1, a null and the text a give "[1 <nil> a]"; an empty list gives "[]".
std::string ArgsText(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValueText(out, args[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace db
