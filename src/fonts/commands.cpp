// Commands of the fonts. Answers:
//   missing_font_families {families: string[]} → ["<name>", …] (those of `families`
//                                                 without a font, in their order)
#include "fonts/commands.hpp"

#include "fonts/families.hpp"

namespace tw::fonts {

void register_commands(CommandTable& t) {
  t.add("missing_font_families", Launch::Task, [](CommandContext& c) {
    return json(missing_families(c.args.required<std::vector<std::string>>("families")));
  });
}

}  // namespace tw::fonts
