// A list's ZIP, read back with libzip: entry names, contents, compression per entry, the size cap, and the
// finishing of a list's fetched files before packing.
#include <gtest/gtest.h>

#include <map>

#include "downloads/collection_zip.h"
#include "downloads/download_error.h"
#include "downloads/download_texts.h"
#include "downloads/media_files.h"
#include "downloads/zip_reading.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace dl = velmora::downloads;
using dl::DownloadError;
using velmora::testing::TempDir;
using velmora::testing::download_failure;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::read_back_zip;

// Fills a buffer from a linear congruential generator, so one size and seed give the same bytes on
// each run while deflate finds nothing to shrink. Unsigned arithmetic wraps by definition, so the
// overflow in each step is well defined.
std::string zip_test_noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (auto& byte : bytes) {
        value = value * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so the byte comes from bits 16
        // to 23. With seed 1 the first value is 0x41C67EA6, which gives the byte 0xC6.
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

TEST(CollectionZip, EntriesSitInTheListFolderStoredOrDeflatedByKind) {
    TempDir job;
    const fs::path folder = job / "Minha Lista";
    // The noise files add up to 150000 bytes and the WAV is 60000 equal bytes. Storing everything
    // would take over 210000 bytes, so the 170000 limit at the end can hold only if the WAV was
    // really compressed. The upper-case M4A checks that the kind is chosen without regard to case.
    const std::map<std::string, std::string> files = {
        {"Canção.mp3", zip_test_noise(50000, 1)},   {"Clip.mp4", zip_test_noise(40000, 2)},  {"Faixa.M4A", zip_test_noise(30000, 3)},
        {"Voz.opus", zip_test_noise(20000, 4)},     {"Filme.webm", zip_test_noise(10000, 5)}, {"Bruto.wav", std::string(60000, '\x01')},
    };
    std::vector<fs::path> paths;
    // The map yields names in sorted order, and paths takes that order, which the packed list must
    // keep.
    for (const auto& [name, content] : files) {
        write_file(folder / name, content);
        paths.push_back(folder / name);
    }
    const dl::ZipPacking packing = dl::pack_collection_zip(job / "Minha Lista.zip", "Minha Lista", paths, 1 << 30);
    EXPECT_EQ(packing.packed, paths);
    EXPECT_TRUE(packing.left_out.empty());

    const auto entries = read_back_zip(job / "Minha Lista.zip");
    ASSERT_EQ(entries.size(), files.size());
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const auto entry = entries.find("Minha Lista/" + name);
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(entry->second.content, content);
        EXPECT_EQ(entry->second.method, name == "Bruto.wav" ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    }
    // Deflate did its work on the WAV.
    EXPECT_LT(fs::file_size(job / "Minha Lista.zip"), 160000u + 10000u);
}

// With a cap of 1000000, a and b take 800000 bytes, c would bring that to 1200000 and is left out,
// and d brings it to 900000 and still fits. Packing must therefore go on after a file that does
// not fit.
TEST(CollectionZip, TheSizeCapLeavesOutWhatWouldPassIt) {
    TempDir job;
    std::vector<fs::path> paths;
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"a.mp3", 400000}, {"b.mp3", 400000}, {"c.mp3", 400000}, {"d.mp3", 100000}}) {
        // Adding the first letter to the seed gives the three files of equal size different
        // contents: 400097 for a, 400098 for b.
        write_file(job / "Lista" / name, zip_test_noise(size, static_cast<unsigned>(size + name[0])));
        paths.push_back(job / "Lista" / name);
    }
    velmora::testing::LogCapture log;
    const dl::ZipPacking packing = dl::pack_collection_zip(job / "Lista.zip", "Lista", paths, 1000000);
    EXPECT_EQ(packing.packed, (std::vector<fs::path>{paths[0], paths[1], paths[3]}));
    EXPECT_EQ(packing.left_out, std::vector<fs::path>{paths[2]});
    EXPECT_EQ(log.count("Arquivo da lista ficou fora do ZIP: c.mp3"), 1u);
    const auto entries = read_back_zip(job / "Lista.zip");
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries.contains("Lista/c.mp3"));

    // Nothing fits: no archive at all.
    const DownloadError error =
        download_failure([&] { dl::pack_collection_zip(job / "Nada.zip", "Lista", {paths[0], paths[1]}, 1000); });
    // Both files are 400000 bytes against a cap of 1000, so an archive with no entries is reported
    // as an error, not returned as an empty result.
    EXPECT_EQ(error.kind(), DownloadError::Kind::too_large);
    EXPECT_STREQ(error.what(), "Os arquivos da lista passam do limite de tamanho permitido para downloads.");
    EXPECT_FALSE(fs::exists(job / "Nada.zip"));

    // A missing file is left out like one past the cap.
    const dl::ZipPacking partial =
        dl::pack_collection_zip(job / "Parcial.zip", "Lista", {job / "Lista" / "sumiu.mp3", paths[3]}, 1000000);
    // The missing file comes first in the list, so this also shows that packing carries on to the
    // files after it.
    EXPECT_EQ(partial.packed, std::vector<fs::path>{paths[3]});
    EXPECT_EQ(read_back_zip(job / "Parcial.zip").size(), 1u);

    std::stop_source stop;
    // The stop is set before packing begins, so the outcome does not depend on timing.
    stop.request_stop();
    const DownloadError stopped =
        download_failure([&] { dl::pack_collection_zip(job / "Parado.zip", "Lista", paths, 1 << 30, stop.get_token()); });
    EXPECT_EQ(stopped.kind(), DownloadError::Kind::stopped);
    EXPECT_FALSE(fs::exists(job / "Parado.zip"));
}

// Whatever the names given, every entry unpacks inside the list's folder.
TEST(CollectionZip, EntryNamesStayInsideTheFolder) {
    TempDir job;
    // On a POSIX system a backslash is an ordinary character in a file name, so this is one file.
    // An unpacker that reads backslashes as separators would see a parent step in it.
    write_file(job / "x" / "a\\..\\b.mp3", "1");
    write_file(job / "x" / "c.mp3", "2");
    dl::pack_collection_zip(job / "x.zip", "../../etc", {job / "x" / "a\\..\\b.mp3", job / "x" / "c.mp3"}, 100);
    std::vector<std::string> names;
    for (const auto& [name, entry] : read_back_zip(job / "x.zip")) names.push_back(name);
    // The folder loses its leading parent steps and keeps "etc", and each backslash becomes a
    // space. The two dots that remain are part of a longer name, not a path step of their own.
    EXPECT_EQ(names, (std::vector<std::string>{"etc/a .. b.mp3", "etc/c.mp3"}));
}

// Five fetched items of which two cannot be finished: the ZIP holds the other three, in the target format.
TEST(CollectionZip, AListIsFinishedThenPackedWithoutTheItemsThatFail) {
    const velmora::testing::MediaFiles media;
    TempDir job;
    const fs::path folder = job / "Favoritos";
    // copy_file does not create missing directories, so the folder has to exist before the first
    // copy.
    fs::create_directories(folder);
    fs::copy_file(media.m4a(), folder / "Um.download.m4a");
    fs::copy_file(media.mp3(), folder / "Dois.download.mp3");
    write_file(folder / "Tres.download.webm", "not a video");
    fs::copy_file(media.mp4(), folder / "Quatro.download.mp4");
    write_file(folder / "Cinco.download.bin", std::string(3000, 'z'));
    const std::vector<dl::FetchedListItem> fetched = {
        {folder / "Um.download.m4a", 1}, {folder / "Dois.download.mp3", 1}, {folder / "Tres.download.webm", 1},
        {folder / "Quatro.download.mp4", 1}, {folder / "Cinco.download.bin", 0},
    };
    dl::FinishingContext finishing = velmora::testing::system_finishing();
    std::vector<std::string> statuses;
    // Replaces only the status callback of the context; each call is kept as the joined text so
    // that the exact sequence can be compared below.
    finishing.set_status = [&](std::string_view status, std::string_view progress) {
        statuses.push_back(dl::status_event_text(status, progress));
    };
    velmora::testing::LogCapture log;
    const dl::ZipPacking packing =
        dl::finish_collection(fetched, folder, job / "Favoritos.zip", dl::TargetFormat::mp3, finishing, 1 << 30);
    // The result names the finished files, in the order they were fetched, with the ".download"
    // part gone.
    EXPECT_EQ(packing.packed,
              (std::vector<fs::path>{folder / "Um.mp3", folder / "Dois.mp3", folder / "Quatro.mp3"}));
    EXPECT_EQ(log.count("Falha ao finalizar item baixado da lista: Tres.download.webm"), 1u);
    EXPECT_EQ(log.count("Falha ao finalizar item baixado da lista: Cinco.download.bin"), 1u);

    const auto entries = read_back_zip(job / "Favoritos.zip");
    ASSERT_EQ(entries.size(), 3u);
    // The loop variable is a std::string, not a pointer to a literal, so that it can be appended
    // to the folder prefix.
    for (const std::string name : {"Um.mp3", "Dois.mp3", "Quatro.mp3"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(entries.contains("Favoritos/" + name));
        EXPECT_EQ(entries.at("Favoritos/" + name).method, ZIP_CM_STORE);
        // Compares against the file on disk, so the finished files must still be there after
        // packing.
        EXPECT_EQ(entries.at("Favoritos/" + name).content, read_file(folder / name));
        EXPECT_EQ(velmora::testing::probe_media(folder / name).codec["audio"], "mp3");
    }
    // The counter advances for failed items too. Dois is already an MP3 and gets no second line,
    // while Tres and Cinco announce their target before the conversion fails.
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "Finalizando arquivos no formato escolhido... 1/5: Um.download.m4a",
                            "Finalizando arquivo no formato escolhido... Um.mp3",
                            "Finalizando arquivos no formato escolhido... 2/5: Dois.download.mp3",
                            "Finalizando arquivos no formato escolhido... 3/5: Tres.download.webm",
                            "Finalizando arquivo no formato escolhido... Tres.mp3",
                            "Finalizando arquivos no formato escolhido... 4/5: Quatro.download.mp4",
                            "Finalizando arquivo no formato escolhido... Quatro.mp3",
                            "Finalizando arquivos no formato escolhido... 5/5: Cinco.download.bin",
                            "Finalizando arquivo no formato escolhido... Cinco.mp3",
                            "Compactando download da lista... Favoritos.zip",
                        }));
}

TEST(CollectionZip, AListWithNothingLeftFailsAsAWhole) {
    TempDir job;
    write_file(job / "L" / "a.download.bin", "junk");
    const auto failure = [&](const std::vector<dl::FetchedListItem>& fetched) {
        return download_failure([&] {
            dl::finish_collection(fetched, job / "L", job / "L.zip", dl::TargetFormat::mp3,
                                  velmora::testing::system_finishing(), 1 << 30);
        });
    };
    // An empty list and a list whose items all fail share one error kind, so only the message
    // tells them apart.
    DownloadError error = failure({});
    EXPECT_EQ(error.kind(), DownloadError::Kind::nothing_left);
    EXPECT_STREQ(error.what(), "Nenhum item da lista pôde ser baixado.");
    error = failure({{job / "L" / "a.download.bin", 0}});
    EXPECT_EQ(error.kind(), DownloadError::Kind::nothing_left);
    EXPECT_STREQ(error.what(), "Nenhum item baixado pôde ser finalizado.");
    // Neither call may leave an archive behind.
    EXPECT_FALSE(fs::exists(job / "L.zip"));
}

}  // namespace
