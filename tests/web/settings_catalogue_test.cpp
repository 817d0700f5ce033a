/*
 * Keeps the settings catalogue of the web pages in step with the default configuration. The first
 * tests compare its fields, groups and exclusions with that document and with each other. The
 * later ones follow a setting's value: the kind of input it gets, then the conversion of the typed
 * text back to the stored type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/app_paths.h"
#include "web/settings_catalogue.h"

namespace velmora::web {
namespace {

using config::Json;

TEST(SettingsCatalogue, EveryFieldIsInTheDefaultDocumentAndInAGroup) {
    platform::set_app_paths({VELMORA_SOURCE_DIR, VELMORA_SOURCE_DIR});
    const Json defaults = config::BotConfig::load_default();
    for (const auto& field : catalogue_fields()) {
        const std::string section(field.section), key(field.key);
        // The section is tested before it is indexed, because reading a missing key of a const
        // document is not allowed.
        EXPECT_TRUE(defaults.contains(section) && defaults[section].contains(key)) << section << "." << key;
        EXPECT_NE(group_of(field.section), nullptr) << section;
    }
    // The totals catch a field that was dropped by accident; adding or removing one on purpose
    // means changing them too.
    EXPECT_EQ(catalogue_fields().size(), 35u);
    EXPECT_EQ(connection_fields().size(), 12u);
}

TEST(SettingsCatalogue, GroupsAndTheFieldsTheListsLeaveOut) {
    std::vector<std::string> labels;
    for (const auto& g : field_groups()) labels.emplace_back(g.label);
    EXPECT_THAT(labels, ::testing::ElementsAre("Geral", "Interação", "Pesquisa", "Reprodução"));
    // A group can gather several sections, so its key may differ from the section's: services
    // belongs to search.
    EXPECT_EQ(group_of("services")->api_key, "search");
    EXPECT_EQ(group_of("administration")->api_key, "general");
    // Comparing the two conditions tests both directions: teamtalk fields are left out of the
    // lists, and fields of other sections are not.
    for (const auto& field : catalogue_fields())
        EXPECT_EQ(kept_out_of_lists(field.section, field.key), field.section == "teamtalk") << field.key;
    const auto links = std::find_if(catalogue_fields().begin(), catalogue_fields().end(),
                                     [](const CatalogueField& f) { return f.key == "allow_private_media_links"; });
    ASSERT_NE(links, catalogue_fields().end());
    EXPECT_EQ(group_of(links->section)->api_key, "search");
    EXPECT_EQ(field_kind(links->section, links->key, false), "bool");
}

TEST(SettingsCatalogue, FieldKindFromChoicesThenTheStoredValue) {
    struct Case {
        std::string section, key;
        Json stored;
        std::string kind;
    };
    // A list of choices wins over the stored type, so gender is a choice although its value is a
    // string. Whole and fractional numbers are told apart by the stored value, 10 against 0.02.
    for (const Case& c : std::vector<Case>{{"teamtalk", "gender", "robot", "choice"},
                                           {"player", "volume_fading", true, "bool"},
                                           {"player", "seek_step", 10, "int"},
                                           {"player", "volume_fading_interval", 0.02, "float"},
                                           {"administration", "users", Json::array(), "list"},
                                           {"interaction", "channel_activation_command", "@v", "text"}})
        EXPECT_EQ(field_kind(c.section, c.key, c.stored), c.kind) << c.key;
    const auto* gender = choices_of("teamtalk", "gender");
    ASSERT_NE(gender, nullptr);
    EXPECT_EQ(gender->labels.front(), "Masculino");
}

TEST(SettingsCatalogue, CoercionByTheStoredType) {
    struct Case {
        Json stored;
        std::string text;
        Json expected;
    };
    // The type of the stored value picks the rule. Lists split at commas and line breaks, drop
    // blanks and keep the first spelling of a repeated name, so ANA disappears after ana. For a
    // boolean, unrecognized text such as "yes" means false and is no error. Strings keep their
    // outer spaces, and a null is treated as text.
    const std::vector<Case> cases = {
        {Json::array(), "ana, Bruno\nANA", Json{"ana", "Bruno"}},
        {Json::array(), "", Json::array()},
        {Json::array(), " , \n\n x ", Json{"x"}},
        {false, "SIM", true},
        {false, " s ", true},
        {false, "True", true},
        {false, "1", true},
        {true, "yes", false},
        {true, "", false},
        {5, " 12 ", 12},
        {5, "-3", -3},
        {0.5, "12.5", 12.5},
        {0.5, "3", 3.0},
        {"texto", "", ""},
        {"texto", " a b ", " a b "},
        {nullptr, "livre", "livre"},
    };
    for (const auto& c : cases) EXPECT_EQ(coerce(c.stored, c.text), c.expected) << c.stored << " <- " << c.text;
    // Numbers must be read to the end: "12.5" and "1e3" begin with valid digits but are refused
    // for an integer. Empty text, which is false for a boolean, is an error here, and so is
    // infinity.
    for (const auto& [stored, text] : std::vector<std::pair<Json, std::string>>{
             {5, "12.5"}, {5, "abc"}, {5, ""}, {5, "1e3"}, {0.5, "x"}, {0.5, "inf"}, {0.5, ""}})
        EXPECT_THROW(coerce(stored, text), CoercionError) << stored << " <- " << text;
}

}  // namespace
}  // namespace velmora::web
