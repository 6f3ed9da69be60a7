#include "support/app_support.h"

#include "support/temp_home.h"

namespace app_testing {

quillmere_app::Json to_app(const util::Json& value) {
    return quillmere_app::parse_json(util::dump(value)).value_or(nullptr);
}

util::Json to_resident(const quillmere_app::Json& value) {
    return util::parse_json(util::dump(value)).value_or(nullptr);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    testing_support::write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace app_testing
