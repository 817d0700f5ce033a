#pragma once

// Which keys of a profile's document the managers let people edit: labels, fixed choices, groups, and how a
// typed text becomes a stored value. Every manager draws its fields from these tables.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/bot_config.h"

namespace velmora::web {

struct CatalogueField {
    std::string_view section;
    std::string_view key;
    std::string_view label;
};

struct FieldChoices {
    std::string_view section;
    std::string_view key;
    std::vector<std::string_view> labels;
    std::vector<std::string_view> values;  // stored values, position by position
};

struct FieldGroup {
    std::string_view label;
    std::vector<std::string_view> sections;
    std::string_view api_key;
};

// The connection record: the `teamtalk` keys asked for when a profile is created, edited as one form.
struct ConnectionField {
    enum class Value { text, integer, boolean, secret, gender, channel_path };
    std::string_view key;
    std::string_view label;
    Value value;
};

const std::vector<CatalogueField>& catalogue_fields();
const std::vector<FieldChoices>& catalogue_choices();
const std::vector<FieldGroup>& field_groups();
const std::vector<ConnectionField>& connection_fields();
// `teamtalk` keys edited only through the connection record.
const std::vector<std::string_view>& hidden_optional_keys();

const FieldChoices* choices_of(std::string_view section, std::string_view key);
// The group a section belongs to, or null.
const FieldGroup* group_of(std::string_view section);
// True for the `teamtalk` fields the general lists leave out (connection record and identity fields).
bool kept_out_of_lists(std::string_view section, std::string_view key);

// `choice`, `bool`, `int`, `float`, `list` or `text`, from the field's choices and its stored value.
std::string field_kind(std::string_view section, std::string_view key, const config::Json& stored);

// A typed text that does not fit the stored type (a non-numeric text for a number).
class CoercionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The new value for `text` typed over `stored`: a list splits on line breaks and commas, trims, drops
// empty and case-folded repeats; a boolean is true for 1/sim/s/true; numbers must parse whole.
config::Json coerce(const config::Json& stored, std::string_view text);
// Refuses a number outside the field's range, where it has one (e.g. the loudness target, -30 to -8).
void check_range(std::string_view section, std::string_view key, const config::Json& value);
// The list rule alone (administrators box of the connection form).
config::Json coerce_list(std::string_view text);
// A JSON value as the text a person would have typed (lists joined by line feeds).
std::string value_as_text(const config::Json& value);

}  // namespace velmora::web
