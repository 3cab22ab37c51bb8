/*
 * Takes model files from their YAML text to the driver that would run them, and compares the
 * record, the spec and the command line with exact expected values. A text is parsed, checked and
 * given its defaults, then made into a LocalModel; CompleteDriverSpec adds the directories of a
 * placement, and BuildDriverCommand turns model, spec and placement into arguments, environment
 * and lines to print. The spec and the command must be built from the same placement, or their
 * paths would disagree. Stored model files enter through CreateStoredModel and then share the spec
 * step. Module lookups are answered from a table, so no test starts Docker or Python.
 */
#include "serve/local_model.h"

#include <gtest/gtest.h>

#include "model/validate.h"
#include "model/yaml.h"
#include "test_support.h"

namespace nimbo {
namespace {

// Ends with a newline and holds top-level keys alone, so that the tests can put further keys
// before or after it. The image is written without a prefix here; the record made from it says
// nimbo/python3.
const std::string kSpaces =
    "image: python3\n"
    "input_space:\n"
    "  in: str\n"
    "output_space:\n"
    "  out: float\n";

// The record of a model file, as the serve action builds it.
Result<LocalModel> Model(const std::string& text, const std::string& user = "alice") {
  // The first step that fails ends the chain, and its error is returned unchanged, so a test sees
  // the message of that step. The check runs on the file as written, before the defaults are
  // filled in.
  auto config = LoadYAMLFromString(text);
  if (!config) return std::unexpected(config.error());
  if (auto ok = VerifyModelConfig(*config); !ok) return std::unexpected(ok.error());
  FillModelDefaults(*config);
  return CreateLocalModel("nimbo.yml", *std::move(config), user);
}

// A failure is recorded but does not stop the test: the caller goes on with an empty model, so the
// first message, with the error in it, is the one to read.
LocalModel MustModel(const std::string& text) {
  auto model = Model(text);
  EXPECT_TRUE(model) << (model ? "" : model.error().message);
  return model ? *model : LocalModel{};
}

// The spaces as the http driver is given them: one JSON text, keys sorted.
const std::string kSpacesJSON = R"({"input_space":{"in":"str"},"output_space":{"out":"float"}})";

const std::string kPython = kSpaces + "main:\n  type: python\n  entrypoint: serve.py::predict\n";
// Two setup lines and an entrypoint, each one letter, so that their order is easy to see in the
// command line: a, b, then e.
const std::string kHttp = kSpaces +
                          "setup:\n  - a\n  - b\n"
                          "main:\n  type: http\n  entrypoint: e\n";

// Lookups that answer from a table by the module named in the command, and record each command.
struct FakeLookups {
  // Kept in the order of the calls; the tests rely on that when they index it.
  std::vector<std::vector<std::string>> calls;
  // Must be set before a lookup runs, since calling an empty std::function throws. Tests that
  // expect no lookup leave it unset.
  std::function<Result<ProcessOutput>(bool inImage, const std::string& module)> answer;

  // The returned function holds a pointer to this object and so must not outlive it.
  LookupRunner Runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      const std::string& code = argv.back();
      // The module name stands between the first parenthesis and the next dot. From "import nimbo,
      // sys; sys.stdout.write(nimbo.__path__[0])" the first cut leaves "nimbo.__path__[0])" and
      // the second "nimbo".
      std::string module = code.substr(code.find('(') + 1);
      module = module.substr(0, module.find('.'));
      // A lookup in the image is run through docker and one on the host is not, so the first
      // argument tells them apart.
      return answer(argv[0] == "docker", module);
    };
  }
};

ProcessOutput Found(std::string path, std::string err = "") {
  return ProcessOutput{0, std::move(path), std::move(err)};
}

TEST(CreateLocalModel, NameAndTagDefaults) {
  struct Case {
    std::string head;
    std::string name, tag;
  } cases[] = {
      {"", "awesome", "latest"},
      {"name: m\n", "m", "latest"},
      {"tag: beta\n", "awesome", "beta"},
      {"name: m\ntag: v2\n", "m", "v2"},
      {"name:\ntag:\n", "awesome", "latest"},  // null counts as absent
  };
  for (const Case& c : cases) {
    LocalModel model = MustModel(c.head + kPython);
    // Name and tag are compared as one text, so that a failure shows both.
    EXPECT_EQ(model.name + ":" + model.tag, c.name + ":" + c.tag) << c.head;
    EXPECT_EQ(model.user, "alice");
    EXPECT_EQ(model.image, "nimbo/python3");
    EXPECT_EQ(model.driverType, "python");
  }
}

TEST(CreateLocalModel, UnknownDriverType) {
  // The file names no entrypoint either, yet the error is about the type.
  auto model = Model(kSpaces + "main:\n  type: custom\n");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message, "Unknown driver type custom");
}

TEST(DriverSpec, PythonOnTheHostAtTheRoot) {
  LocalModel model = MustModel(kPython);
  // The placement is: in a container or not, the code directory, and the work path inside it. On
  // the host both roots are that directory itself.
  Value spec = CompleteDriverSpec(model.driverSpec, {false, "/home/a/proj", "."});
  auto json = EncodeNormalisedJSON(spec);
  ASSERT_TRUE(json);
  // The keys come out sorted, which makes the text fit for an exact comparison. The file has no
  // setup, and the spec still carries it as an empty list.
  EXPECT_EQ(*json, R"({"asset_root":"/home/a/proj","assets":[],"code_root":"/home/a/proj",)"
                   R"("entrypoint":"serve.py::predict","input_space":{"in":"str"},)"
                   R"("output_space":{"out":"float"},"setup":[],"work_path":"."})");
}

TEST(DriverSpec, InAContainerBothRootsAreApp) {
  LocalModel model = MustModel(kPython);
  Value spec = CompleteDriverSpec(model.driverSpec, {true, "/home/a/proj", "models/a"});
  // The host's directory does not appear in the spec, because inside the container the code is
  // seen at /app, where the docker command mounts it. The work path is relative to the root and
  // stays as it is.
  EXPECT_EQ(*spec.Find("code_root"), Value("/app"));
  EXPECT_EQ(*spec.Find("asset_root"), Value("/app"));
  EXPECT_EQ(*spec.Find("work_path"), Value("models/a"));
}

TEST(DriverSpec, ScalarsOfTheFileBecomeTexts) {
  // YAML reads these setup lines as a number and a boolean; the driver gets their text.
  LocalModel model = MustModel(kSpaces +
                               "setup:\n  - 'true'\n  - \"12\"\nmain:\n  type: http\n"
                               "  entrypoint: run\n");
  EXPECT_EQ(*model.driverSpec.Find("setup"), Value(Value::List{"true", "12"}));
}

TEST(AnnouncementLine, HostAndContainer) {
  LocalModel model = MustModel("name: m\n" + kPython);
  // The space at the end is part of the expected text: the container's line goes on from there
  // with the image.
  EXPECT_EQ(AnnouncementLine(model, false), "Locally serving model alice/m:latest. ");
  EXPECT_EQ(AnnouncementLine(model, true),
            "Locally serving model alice/m:latest. Using Docker image: nimbo/python3.");
}

TEST(CommandLine, BracketedList) {
  // Arguments are joined by single spaces without quotes, so "b c" looks like two of them. The
  // line is for people to read, not to be run again.
  EXPECT_EQ(CommandLine({"a", "b c", "{\"x\":1}"}), "Command: [a b c {\"x\":1}]");
  EXPECT_EQ(CommandLine({}), "Command: []");
}

// Each test gets a new fixture, so the recorded calls start out empty and no answer is left over
// from another test.
class BuildDriverCommandTest : public ::testing::Test {
 protected:
  DriverCommand Build(const LocalModel& model, bool docker,
                      std::optional<std::string> driverDev = std::nullopt) {
    DriverPlacement placement{docker, "/r", "."};
    Value spec = CompleteDriverSpec(model.driverSpec, placement);
    // The literal "{SPEC}" is passed as the encoded spec, so the expected argument lists stay
    // short and show exactly where that text ends up.
    return BuildDriverCommand(model, spec, "{SPEC}", placement, driverDev, lookups.Runner());
  }
  FakeLookups lookups;
};

TEST_F(BuildDriverCommandTest, PythonAndHttpOnTheHost) {
  DriverCommand python = Build(MustModel(kPython), false);
  EXPECT_EQ(python.argv, (std::vector<std::string>{"nimbo-python-driver", "--json", "{SPEC}"}));
  EXPECT_TRUE(python.lines.empty());
  // On the host a driver listens on loopback alone.
  EXPECT_EQ(python.environment,
            (std::vector<std::pair<std::string, std::string>>{{"NIMBO_DRIVER_HOST", "127.0.0.1"}}));

  DriverCommand http = Build(MustModel(kHttp), false);
  // The http driver gets separate flags in place of the JSON spec. The command comes last, made of
  // the setup lines and then the entrypoint: a, b, e.
  EXPECT_EQ(http.argv, (std::vector<std::string>{"nimbo-http-driver", "--code_root", "/r",
                                                 "--asset_root", "/r", "--work_path", ".",
                                                 "--spaces", kSpacesJSON, "--cmd", "a", "b", "e"}));
  // The lines to print show the setup lines; the entrypoint e is not among them.
  EXPECT_EQ(http.lines, (std::vector<std::string>{"line a", "line b"}));
}

TEST_F(BuildDriverCommandTest, InAContainer) {
  DriverCommand python = Build(MustModel(kPython), true);
  // The order matters to docker: what stands before the image name is an option of docker run, and
  // what follows it is the command run in the container.
  EXPECT_EQ(python.argv, (std::vector<std::string>{"docker", "run", "--rm", "-v", "/r:/app", "-p",
                                                   "5900:5900", "-i", "nimbo/python3",
                                                   "nimbo-python-driver", "--json", "{SPEC}"}));
  DriverCommand http = Build(MustModel(kHttp), true);
  // Both roots are /app, the place where /r is mounted; the host's path would not exist inside the
  // container.
  EXPECT_EQ(http.argv, (std::vector<std::string>{"docker",
                                                 "run",
                                                 "--rm",
                                                 "-v",
                                                 "/r:/app",
                                                 "-p",
                                                 "5900:5900",
                                                 "-i",
                                                 "nimbo/python3",
                                                 "nimbo-http-driver",
                                                 "--code_root",
                                                 "/app",
                                                 "--asset_root",
                                                 "/app",
                                                 "--work_path",
                                                 ".",
                                                 "--spaces",
                                                 kSpacesJSON,
                                                 "--cmd",
                                                 "a",
                                                 "b",
                                                 "e"}));
  // Without a driverDev value no module is looked up, on the host or in the image.
  EXPECT_TRUE(lookups.calls.empty());
  // In a container it listens on every address, where the runtime publishes the port.
  EXPECT_TRUE(python.environment.empty());
}

// A port other than the local serve's is passed with --port before the driver's own arguments
// (and published as itself from a container).
TEST_F(BuildDriverCommandTest, AnotherPort) {
  const LocalModel python = MustModel(kPython);
  const LocalModel http = MustModel(kHttp);
  auto build = [this](const LocalModel& model, bool docker) {
    // The fourth member is the port. Build leaves it out, and its containers then publish 5900.
    DriverPlacement placement{docker, "/r", "m", 40123};
    Value spec = CompleteDriverSpec(model.driverSpec, placement);
    return BuildDriverCommand(model, spec, "{SPEC}", placement, std::nullopt, lookups.Runner())
        .argv;
  };
  EXPECT_EQ(build(python, false), (std::vector<std::string>{"nimbo-python-driver", "--port",
                                                            "40123", "--json", "{SPEC}"}));
  EXPECT_EQ(build(http, false),
            (std::vector<std::string>{"nimbo-http-driver", "--port", "40123", "--code_root", "/r",
                                      "--asset_root", "/r", "--work_path", "m", "--spaces",
                                      kSpacesJSON, "--cmd", "a", "b", "e"}));
  // The port is needed twice: docker publishes 40123 as 40123, and the driver is told to listen on
  // the same number. If the two differed, requests to the published port would not reach it.
  EXPECT_EQ(build(python, true),
            (std::vector<std::string>{"docker", "run", "--rm", "-v", "/r:/app", "-p", "40123:40123",
                                      "-i", "nimbo/python3", "nimbo-python-driver", "--port",
                                      "40123", "--json", "{SPEC}"}));
}

// The model file as the push stores it: checked, with its defaults and the work path.
const std::string kStored =
    "assets:\n  - reviews.tsv\nimage: nimbo/python3\ninput_space:\n  text: str\n"
    "main:\n  entrypoint: serve.py::predict\n  type: python\nname: sentiment\n"
    "output_space:\n  label: str\nresources:\n  cpu: \"1\"\n  memory: 256Mi\nsetup: []\n"
    "tag: latest\n";

TEST(CreateStoredModel, NamedByTheRecordAndPlacedAtItsWorkPath) {
  // kStored ends with a newline, so the added line is one more top-level key. The slash at the end
  // of "models/a/" is dropped in the result.
  auto stored = CreateStoredModel(kStored + "work_path: models/a/\n", "bob", "other", "v2");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->model.user, "bob");
  EXPECT_EQ(stored->model.name, "other");  // the record's, not the file's
  EXPECT_EQ(stored->model.tag, "v2");
  EXPECT_EQ(stored->model.image, "nimbo/python3");  // not prefixed a second time
  EXPECT_EQ(stored->model.driverType, "python");
  EXPECT_EQ(stored->workPath, "models/a");

  // The same spec and command line as the local serve builds for that model file.
  DriverPlacement placement{false, "/deployments/bob/other/v2", stored->workPath, 40000};
  auto json = EncodeNormalisedJSON(CompleteDriverSpec(stored->model.driverSpec, placement));
  ASSERT_TRUE(json);
  // Only part of the file reaches the driver: the resources, name and tag are absent, and assets
  // is an empty list although the file names reviews.tsv.
  EXPECT_EQ(*json,
            "{\"asset_root\":\"/deployments/bob/other/v2\",\"assets\":[],"
            "\"code_root\":\"/deployments/bob/other/v2\",\"entrypoint\":\"serve.py::predict\","
            "\"input_space\":{\"text\":\"str\"},\"output_space\":{\"label\":\"str\"},"
            "\"setup\":[],\"work_path\":\"models/a\"}");

  // A stored file without a work_path is placed at the root of the code, written as ".".
  auto atRoot = CreateStoredModel(kStored, "bob", "other", "v2");
  ASSERT_TRUE(atRoot) << atRoot.error().message;
  EXPECT_EQ(atRoot->workPath, ".");
}

TEST(CreateStoredModel, Refusals) {
  // The error is the beginning of the expected message, because what follows "is not YAML: " is
  // detail that the test does not fix.
  struct Case {
    std::string text;
    std::string error;
  };
  // A list at the top is valid YAML but no model file, and it is refused with the same words as
  // broken text. The path a/../.. goes down one level and up two, so it ends above the code
  // directory although it does not begin with "..". In the last case main is a plain text and has
  // no type to name.
  const Case cases[] = {
      {"a: [", "the stored model file is not YAML: "},
      {"- a\n", "the stored model file is not YAML: "},
      {"", "the stored model file is empty"},
      {kStored + "work_path: ../../etc\n",
       "the stored work_path \"../../etc\" is not a directory inside the model's code"},
      {kStored + "work_path: a/../..\n",
       "the stored work_path \"a/../..\" is not a directory inside the model's code"},
      {kStored + "work_path: /srv\n",
       "the stored work_path \"/srv\" is not a directory inside the model's code"},
      {"main:\n  type: custom\n", "Unknown driver type custom"},
      {"main: python\n", "Unknown driver type "},
  };
  for (const Case& c : cases) {
    auto stored = CreateStoredModel(c.text, "u", "n", "t");
    ASSERT_FALSE(stored) << c.text;
    EXPECT_TRUE(stored.error().message.starts_with(c.error))
        << c.text << " gave " << stored.error().message;
  }
}

TEST_F(BuildDriverCommandTest, DriverDevMountsEachModuleInOrder) {
  // The host's answer ends with a newline and the image's does not; the mounts expected below
  // contain neither the newline nor the text from standard error.
  lookups.answer = [](bool inImage, const std::string& module) -> Result<ProcessOutput> {
    // Standard error is not part of the path (a runtime reports pulls there).
    return inImage ? Found("/usr/lib/python3/" + module, "Pulling image...\n")
                   : Found("/src/drivers/" + module + "\n");
  };
  DriverCommand command = Build(MustModel(kPython), true, "1");
  // Each mount joins the module's path on the host to its path in the image. The mounts stand
  // before the image name, where docker still reads options.
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{
                "docker", "run", "--rm", "-v", "/r:/app", "-p", "5900:5900", "-i", "-v",
                "/src/drivers/nimbo:/usr/lib/python3/nimbo", "-v",
                "/src/drivers/nimbo_python_driver:/usr/lib/python3/nimbo_python_driver", "-v",
                "/src/drivers/nimbo_http_driver:/usr/lib/python3/nimbo_http_driver",
                "nimbo/python3", "nimbo-python-driver", "--json", "{SPEC}"}));
  EXPECT_TRUE(command.lines.empty());
  // Three modules with two lookups each, the host first and then the image: calls 0 and 1 are for
  // nimbo, and call 5 is the image lookup for the last module. The assertion stops the test before
  // it could index past the end.
  ASSERT_EQ(lookups.calls.size(), 6u);
  EXPECT_EQ(lookups.calls[0],
            (std::vector<std::string>{"/usr/bin/env", "python", "-c",
                                      "import nimbo, sys; sys.stdout.write(nimbo.__path__[0])"}));
  EXPECT_EQ(lookups.calls[1], (std::vector<std::string>{
                                  "docker", "run", "--rm", "-i", "nimbo/python3", "python", "-c",
                                  "import sys, nimbo; sys.stdout.write(nimbo.__path__[0])"}));
  EXPECT_EQ(lookups.calls[5].back(),
            "import sys, nimbo_http_driver; sys.stdout.write(nimbo_http_driver.__path__[0])");
}

TEST_F(BuildDriverCommandTest, FailedLookupsWarnAndMountNothing) {
  lookups.answer = [](bool inImage, const std::string& module) -> Result<ProcessOutput> {
    // This module fails on the host, so the image is not asked about it. The other two are found
    // on the host and asked for in the image as well, which makes 1 + 2 + 2 = 5 lookups.
    if (module == "nimbo") {
      // Of the three lines on standard error, the warning quotes the last, which names the cause.
      return ProcessOutput{1, "",
                           "Traceback (most recent call last):\n  File \"<string>\", line 1\n"
                           "ModuleNotFoundError: No module named 'nimbo'\n"};
    }
    // With nothing on standard error to quote, the warning falls back to the exit status.
    if (module == "nimbo_python_driver" && inImage) return ProcessOutput{125, "", ""};
    // A lookup may succeed and still print nothing. An empty path cannot be mounted, so this
    // counts as a failure with its own wording.
    if (module == "nimbo_http_driver" && inImage) return Found("");
    return Found("/h/" + module);
  };
  DriverCommand command = Build(MustModel(kPython), true, "yes");
  // The command is the same as without driverDev: failed lookups cost the mounts, not the start of
  // the driver.
  EXPECT_EQ(command.argv, (std::vector<std::string>{"docker", "run", "--rm", "-v", "/r:/app", "-p",
                                                    "5900:5900", "-i", "nimbo/python3",
                                                    "nimbo-python-driver", "--json", "{SPEC}"}));
  EXPECT_EQ(command.lines,
            (std::vector<std::string>{
                "Warning: DRIVER_DEV: cannot find the driver module nimbo on this machine, so it "
                "is not mounted: ModuleNotFoundError: No module named 'nimbo'",
                "Warning: DRIVER_DEV: cannot find the driver module nimbo_python_driver in the "
                "image nimbo/python3, so it is not mounted: exit status 125",
                "Warning: DRIVER_DEV: cannot find the driver module nimbo_http_driver in the "
                "image nimbo/python3, so it is not mounted: it printed no path"}));
  // No image lookup for a module the host does not have.
  EXPECT_EQ(lookups.calls.size(), 5u);
}

TEST_F(BuildDriverCommandTest, LookupThatCannotStart) {
  lookups.answer = [](bool, const std::string&) -> Result<ProcessOutput> {
    // Here the runner itself fails, so there is no exit status and no output; the warning carries
    // this message unchanged, once for each module.
    return Fail("exec: \"docker\": executable file not found in $PATH");
  };
  DriverCommand command = Build(MustModel(kPython), true, "1");
  ASSERT_EQ(command.lines.size(), 3u);
  EXPECT_EQ(command.lines[0],
            "Warning: DRIVER_DEV: cannot find the driver module nimbo on this machine, so it is "
            "not mounted: exec: \"docker\": executable file not found in $PATH");
}

TEST_F(BuildDriverCommandTest, DriverDevIsReadOnlyInAContainer) {
  DriverCommand empty = Build(MustModel(kPython), true, "");
  DriverCommand host = Build(MustModel(kPython), false, "1");
  EXPECT_TRUE(lookups.calls.empty());
  // Twelve arguments are the plain container command, with no mounts added: an empty value counts
  // as not set.
  EXPECT_EQ(empty.argv.size(), 12u);
  EXPECT_EQ(host.argv, (std::vector<std::string>{"nimbo-python-driver", "--json", "{SPEC}"}));
}

}  // namespace
}  // namespace nimbo
