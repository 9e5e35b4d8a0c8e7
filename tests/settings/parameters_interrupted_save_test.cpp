// A program killed while it saves its settings (power cut, watchdog) must
// leave a settings file that reads back as the old or the new document.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "killed_writer.h"
#include "log_capture.h"
#include "tarvex/parameters.h"

using nlohmann::json;

namespace {

// Large enough that writing it is not a single instant.
json generation(const std::string& name)
{
    json doc = json::object();
    doc["generation"] = name;
    for (int i = 0; i < 5000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "key%05d", i);
        doc["bulk"][key] = name + "-" + std::to_string(i);
    }
    return doc;
}

TEST(ParametersInterruptedSave, KilledSaveLeavesTheOldOrTheNewDocument)
{
    const std::string dir = "/tmp/interrupted-save";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/params.json";
    const json a = generation("A");
    const json b = generation("B");
    testsupport::writeFile(path, a.dump(4), 0600);

    // In each saver child: loaded once, then saved again and again.
    std::optional<testsupport::LogCapture> quiet;  // the mirrors are logged on every save
    std::optional<Parameters> params;
    testsupport::killWriterAtEachStep(
        dir, 16,
        [&](int i) {
            if (!params) {
                quiet.emplace();
                params.emplace(path, false);
            }
            params->merge((i % 2 ? a : b).dump());
            params->save();
        },
        [&] {
            const std::string text = testsupport::readFile(path);
            ASSERT_FALSE(text.empty());
            json read_back;
            ASSERT_NO_THROW(read_back = json::parse(text));
            EXPECT_TRUE(read_back == a || read_back == b) << "generation " << read_back.value("generation", "?");

            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        });
}

}  // namespace
