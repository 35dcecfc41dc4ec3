// Setting up a run's tasks through the component, with real files.
#include "planning/run_planning.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "binding/module_loader.h"
#include "converter/task.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

// Each test gets a fresh temporary folder and component. Libraries are loaded in SetUp, so probing
// and task creation can use them from the first line of a test.
class RunSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    tm::EnsureLibraries();
    // EnsureLibraries runs first so DefaultLibraryFolder holds them. A failed assertion here stops
    // the test and prints the component's last error text.
    ASSERT_TRUE(component_.LoadLibraries(DefaultLibraryFolder(), true)) << component_.LastErrorText();
    component_.SetLogLevel(llQuiet);
  }

  // Writes an OGG tone of the given length, one second by default, into the test folder and
  // returns the path WriteTone gives.
  std::string OggTone(const std::string &name, double seconds = 1.0) {
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = seconds;
    return tm::WriteTone(dir_ / name, spec);
  }

  // Declared before component_, so members are destroyed in reverse order: the component first,
  // then the folder and its files.
  tm::TempDir dir_;
  VARUDAradivaze component_;
};

// Four inputs. The missing one fails when added and gets no task, so task indices pack as 0, -1,
// 1, 2. The long-named one fails only at output set-up; its task is removed and the next task
// moves down from 2 to 1.
TEST_F(RunSetUp, FailedFilesKeepTheirErrorsAndTheOthersKeepTheirOwnTasks) {
  const std::string good1 = OggTone("one.ogg");
  // The path is built but no file is written there.
  const std::string missing = (dir_ / "missing.ogg").string();
  // Its output name grows past what the file system allows, so only its
  // output set-up fails.
  const std::string longName = OggTone(std::string(240, 'l') + ".ogg");
  const std::string good2 = OggTone("two.ogg");

  // One record comes back for each input, in input order, failures included.
  std::vector<TRunFile> files = AddRunInputs(component_, {good1, missing, longName, good2});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].TaskIndex, 0);
  EXPECT_EQ(files[1].TaskIndex, -1);
  EXPECT_FALSE(files[1].ErrorText.empty());
  EXPECT_EQ(files[2].TaskIndex, 1);
  EXPECT_EQ(files[3].TaskIndex, 2);

  TRunSettings settings;
  // Returns how many tasks were set up: 2 of the 3 that existed.
  EXPECT_EQ(SetUpRunOutputs(component_, files, settings), 2);
  ASSERT_EQ(component_.TaskCount(), 2);

  EXPECT_EQ(files[2].TaskIndex, -1);
  EXPECT_FALSE(files[2].ErrorText.empty());
  // The file behind the deleted task follows its task to index 1, and that
  // task is still the one for its own input and output.
  EXPECT_EQ(files[3].TaskIndex, 1);
  // FileOfTask maps a task index back to a record position. Index 2 is past the task count and -1
  // means no task; both give -1.
  EXPECT_EQ(FileOfTask(files, 1), 3);
  EXPECT_EQ(FileOfTask(files, 0), 0);
  EXPECT_EQ(FileOfTask(files, 2), -1);
  EXPECT_EQ(FileOfTask(files, -1), -1);
  EXPECT_EQ(component_.Tasks(1)->InputName, good2);
  // With default settings the output goes beside the input, named from the input's stem with the
  // profile's text in parentheses and the .mp3 extension.
  EXPECT_EQ(files[3].OutputPath, (dir_ / "two (MP3 MPEG Layer-3).mp3").string());
  EXPECT_EQ(component_.Tasks(1)->OutputName, files[3].OutputPath);
  EXPECT_TRUE(files[0].ErrorText.empty());
  EXPECT_TRUE(files[3].ErrorText.empty());
}

TEST_F(RunSetUp, TheRecordTakesTheInputsProbeValues) {
  tm::ToneSpec spec = tm::MonoOggTone();
  spec.seconds = 1.0;
  const std::string mono = tm::WriteTone(dir_ / "mono.ogg", spec);
  std::vector<TRunFile> files = AddRunInputs(component_, {mono});
  // Stops here if the mono file got no task, printing why.
  ASSERT_EQ(files[0].TaskIndex, 0) << files[0].ErrorText;

  const TInputStreamValues values = ReadInputStreamValues(component_.Tasks(0)->Probe);
  EXPECT_EQ(values.AudioChannels, 1);
  EXPECT_EQ(values.AudioSampleRate, 22050);
  // The input has no video stream, so both picture sizes read -1.
  EXPECT_EQ(values.VideoWidth, -1);
  EXPECT_EQ(values.VideoHeight, -1);

  ASSERT_EQ(SetUpRunOutputs(component_, files, TRunSettings{}), 1) << files[0].ErrorText;
  // The record as it reached the task's settings.
  const TCustomFFmpeg *engine = component_.TaskEngine(0);
  // Asserted rather than expected, so a null engine stops the test before it is dereferenced.
  ASSERT_NE(engine, nullptr);
  const TEngineSettings &settings = engine->Settings;
  EXPECT_EQ(settings.AudioChannels, 1);
  EXPECT_EQ(settings.AudioSampleRate, 22050);
  // The output is audio only, so video is disabled in the engine settings.
  EXPECT_TRUE(settings.VideoDisable);
  ASSERT_EQ(settings.MetaDataMapCount, 1);  // "map_meta_data=0:0"
  EXPECT_EQ(settings.MetaDataMaps[0].OutFileIndex, 0);
  EXPECT_EQ(settings.MetaDataMaps[0].InFileIndex, 0);
}

TEST_F(RunSetUp, AnUncreatableFolderFailsEveryFileAndLeavesNoTask) {
  const std::string good = OggTone("one.ogg");
  // A regular file named blocker means no folder can ever be created beneath it.
  std::ofstream(dir_ / "blocker") << "a file";
  // The same input is added twice, and both records must get the folder error.
  std::vector<TRunFile> files = AddRunInputs(component_, {good, good});
  TRunSettings settings;
  settings.SameFolder = false;
  settings.OutputFolder = (dir_ / "blocker" / "out").string();
  EXPECT_EQ(SetUpRunOutputs(component_, files, settings), 0);
  EXPECT_EQ(component_.TaskCount(), 0);
  for (const TRunFile &file : files) {
    EXPECT_EQ(file.TaskIndex, -1);
    // rfind from position 0 checks that the error text starts with this prefix.
    EXPECT_EQ(file.ErrorText.rfind("Cannot create the output folder", 0), 0u) << file.ErrorText;
  }
}

// The whole way from an OGG with tags to an MP3 that still has them.
TEST_F(RunSetUp, OggToMp3KeepsTheTags) {
  tm::ToneSpec spec = tm::OggTone();
  spec.seconds = 1.0;
  const std::string source = tm::WriteTone(dir_ / "tagged.ogg", spec);
  std::vector<TRunFile> files = AddRunInputs(component_, {source});
  ASSERT_EQ(SetUpRunOutputs(component_, files, TRunSettings{}), 1) << files[0].ErrorText;

  // The callback sets done and failure under the mutex and notifies; the test waits on the
  // condition variable, so both threads see the flags consistently.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::string failure;
  // A callback with index -1 marks the end of the whole run, and any callback flagged as an
  // exception records its message. Each call notifies so the wait rechecks its condition.
  component_.OnTerminate = [&](int index, bool, bool exception, const std::string &message) {
    std::lock_guard lock(mutex);
    if (exception) failure = message;
    if (index == -1) done = true;
    ended.notify_all();
  };
  component_.Start(1);
  {
    std::unique_lock lock(mutex);
    // The wait gives up after 60 s. The predicate covers wake-ups without a change and an end that
    // was signalled before the wait began.
    ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  ASSERT_EQ(failure, "");

  // Decodes the finished output to check the audio codec, that no video is present and that every
  // default tag came through.
  const tm::MediaFacts facts = tm::DecodeFile(files[0].OutputPath);
  EXPECT_EQ(facts.First(AVMEDIA_TYPE_AUDIO).codecName, "mp3");
  EXPECT_EQ(facts.Count(AVMEDIA_TYPE_VIDEO), 0);
  for (const auto &[key, value] : tm::DefaultTags()) EXPECT_EQ(facts.Tag(key), value) << key;
}

}  // namespace
}  // namespace kelvaro
