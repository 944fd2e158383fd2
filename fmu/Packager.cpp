/*
 * Builds an FMU, a zip archive that holds an adapter library and the model library it serves for
 * each platform, together with a generated model description. packageFmu drives the work: it
 * checks the request, tells each library's platform from its file header, finds the adapters,
 * reads the tables of this platform's build in a worker process and turns them into XML. A port's
 * index in allPorts() is its value reference throughout, so whatever is added after the ports must
 * go on counting from there. ZipWriter fills the temporary path of an OutputFile and has to be
 * closed before that file is committed.
 */
#include "Packager.h"

#include "LoadedModel.h"

#include "Errors.h"
#include "FmuModel.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Recorders.h"
#include "Run.h"
#include "Schedule.h"
#include "Session.h"
#include "Worker.h"
#include "XcpParameters.h"
#include "A2lLayout.h"

#include <nlohmann/json.hpp>

#include <pugixml.hpp>
#include <zip.h>

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace modelhost::fmu {

namespace fs = std::filesystem;

namespace {

// Which platform a library is built for, from its file header: ELF x86-64 or PE i386.
std::optional<std::string> platformOf(const std::string& path)
{
    // A file that cannot be opened throws, while one that opens but is not recognised gives
    // nullopt. That lets packageFmu report the two cases with different messages.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError(path + ": cannot be read");
    }
    // Only the first 512 bytes are looked at, zero-filled so that a short file leaves defined
    // values behind. A PE header that starts at 0x200 is therefore not recognised, since its first
    // 6 bytes would end at 518.
    std::array<unsigned char, 512> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    // A file shorter than the buffer makes read() set the fail state, which is no error here.
    // gcount() still gives the bytes that arrived, and the length checks below rely on it.
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // The magic is written as two literals because a hex escape takes every hex digit that
    // follows: in one literal the E of ELF would become part of \x7f. The machine field ends at
    // byte 19, hence at least 20 bytes.
    if (got >= 20 && std::memcmp(head.data(),
                                 "\x7f"
                                 "ELF",
                                 4) == 0) {
        // The machine number is stored low byte first: bytes 3e 00 at offsets 18 and 19 give 0x3e.
        const unsigned machine = head[18] | (head[19] << 8);
        // Both tests are needed: byte 4 is the ELF class, where 2 means 64-bit, and x86-64 code
        // can also come in a 32-bit class file, which is not accepted as linux64.
        if (head[4] == 2 && machine == 0x3e) {
            return std::string(kLinux64);
        }
        return std::nullopt;
    }
    if (got >= 64 && head[0] == 'M' && head[1] == 'Z') {
        // Offset 0x3c of the DOS header holds the position of the PE header, low byte first: 80 00
        // 00 00 gives 0x80. The top byte is widened to an unsigned type before the shift, because
        // shifting it as an int by 24 could run into the sign bit.
        const std::uint32_t pe =
            head[0x3c] | (head[0x3d] << 8) | (head[0x3e] << 16) | (static_cast<std::uint32_t>(head[0x3f]) << 24);
        if (pe + 6 <= got && std::memcmp(head.data() + pe, "PE\0\0", 4) == 0) {
            // The machine number follows the four signature bytes, again low byte first: 4c 01
            // gives 0x14c, the i386 value. A 64-bit DLL has another number here and falls through
            // to nullopt.
            const unsigned machine = head[pe + 4] | (head[pe + 5] << 8);
            if (machine == 0x14c) {
                return std::string(kWin32);
            }
        }
    }
    return std::nullopt;
}

// Accepts what can serve as a C identifier: "Brenvik_2" passes, while "2Brenvik", "my-model" and
// the empty string do not. The casts to unsigned char are needed because the ctype functions are
// undefined for negative char values, as bytes of UTF-8 text can be.
bool isIdentifier(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

// Follows the link that Linux keeps to the running executable, so the result does not depend on
// the working directory or on how the program was started. When the link cannot be read, the user
// is pointed to --adapters, since with that option adapterFolders never calls this.
std::string programFolder()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw RunError("cannot find the folder of the running modelhost; give it with --adapters DIR");
    }
    return self.parent_path().string();
}

// Where a platform's adapter is looked for: the --adapters folder alone; else, for the other
// platform's library, the folder it was built in (the win32 build's bin/ holds the adapter DLLs
// beside Brenvik.dll), then beside the running modelhost, then the installed adapters of
// `cmake --install`, <prefix>/lib/modelhost beside <prefix>/bin/modelhost.
std::vector<std::string> adapterFolders(const PackageRequest& request, const std::string& platform,
                                        const std::string& library)
{
    // A given folder is the sole candidate, with no fallback. packageFmu counts on this: one
    // folder makes it name the full path in its error instead of a list of places.
    if (!request.adapterFolder.empty()) {
        return {request.adapterFolder};
    }
    std::vector<std::string> folders;
    if (platform != thisPlatform()) {
        const fs::path folder = fs::path(library).parent_path();
        // A library given as a bare file name has an empty parent path, which stands for the
        // current folder and is written as "." so that joining and printing it work.
        folders.push_back(folder.empty() ? "." : folder.string());
    }
    const std::string program = programFolder();
    folders.push_back(program);
    // From a program folder /opt/x/bin this gives /opt/x/lib/modelhost. The order of the list
    // matters, because packageFmu takes the first folder that holds the adapter.
    folders.push_back((fs::path(program).parent_path() / "lib" / "modelhost").string());
    return folders;
}

// Makes the description attribute of a port's variable for both FMI versions. A signal also gets
// the name of the model whose id it carries, and just the id when no row of the models table
// matches.
std::string describePort(const PortRow& port, const LibraryDescription& library)
{
    std::string text;
    switch (port.group) {
    case PortGroup::Input: text = "input port"; break;
    case PortGroup::Output: text = "output port"; break;
    case PortGroup::Signal: {
        text = "internal signal of model id " + std::to_string(port.modelId);
        for (const ModelRow& model : library.models) {
            if (model.modelId == port.modelId) {
                text += " (\"" + model.name + "\")";
            }
        }
        break;
    }
    }
    text += ", block id " + std::to_string(port.blockId) + "; a binary32 value";
    // modelDescriptionXml3 finds this remark by its opening words and cuts it off, because its
    // variables are binary32 themselves. Rewording it here means changing the search text there as
    // well.
    if (port.group == PortGroup::Input) {
        text += " (values set are rounded to binary32)";
    }
    return text;
}

// The tables as `describe --json` gives them, read in a worker process: a library that
// crashes or hangs while it loads ends the worker, not modelhost. Addresses stay null; the
// packager needs the rows only.
LibraryDescription describeLibrary(const std::string& path)
{
    // A missing key or a value of the wrong type makes the JSON library throw, so a reply of
    // another shape ends the packaging instead of giving half-filled tables.
    const nlohmann::json json = nlohmann::json::parse(describeInWorker(path, true));
    LibraryDescription library;
    const std::vector<int> version = json.at("versionBytes").get<std::vector<int>>();
    // Copies as many version bytes as both sides have. If the reply holds fewer, the remaining
    // bytes keep the value that LibraryDescription starts with.
    for (std::size_t i = 0; i < library.version.size() && i < version.size(); ++i) {
        library.version[i] = static_cast<std::uint8_t>(version[i]);
    }
    for (const nlohmann::json& row : json.at("models")) {
        ModelRow model;
        model.modelId = row.at("modelId").get<std::int32_t>();
        model.name = row.at("name").get<std::string>();
        // The period travels as the hex text of its binary32 bits and is copied back bit for bit,
        // so no decimal conversion can change it: "3c23d70a" gives exactly the float nearest to
        // 0.01. The schedule and the clocks' descriptions are derived from this value.
        const std::uint32_t bits =
            static_cast<std::uint32_t>(std::stoul(row.at("periodBits").get<std::string>(), nullptr, 16));
        std::memcpy(&model.period, &bits, sizeof bits);
        library.models.push_back(model);
    }
    const std::pair<const char*, PortGroup> groups[] = {
        {"inputs", PortGroup::Input}, {"outputs", PortGroup::Output}, {"signals", PortGroup::Signal}};
    // Each JSON key is tied to a group and through it to the list that receives the rows. Rows
    // keep the order of the reply, which matters because value references are positions in the
    // port list.
    for (const auto& [key, group] : groups) {
        std::vector<PortRow>& rows = group == PortGroup::Input    ? library.inputs
                                     : group == PortGroup::Output ? library.outputs
                                                                  : library.signals;
        for (const nlohmann::json& row : json.at(key)) {
            PortRow port;
            port.group = group;
            port.modelId = row.at("modelId").get<std::int32_t>();
            port.blockId = row.at("blockId").get<std::int32_t>();
            port.kind = row.at("kind").get<std::int32_t>();
            port.name = row.at("name").get<std::string>();
            rows.push_back(port);
        }
    }
    return library;
}

// A libzip archive that is discarded unless closed successfully. Messages name the archive
// `name` (the target that the temporary `path` stands for).
class ZipWriter {
public:
    ZipWriter(const std::string& path, const std::string& name) : path_(name)
    {
        // The archive starts out empty even if the temporary file already exists. zip_open reports
        // failure through an error code, as there is no archive object to ask yet, so the code is
        // first turned into a zip_error_t, which has to be released after its text is copied.
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (zip_ == nullptr) {
            zip_error_t details;
            zip_error_init_with_code(&details, error);
            std::string message = path_ + ": cannot create the archive: " + zip_error_strerror(&details);
            zip_error_fini(&details);
            throw RunError(message);
        }
    }
    ~ZipWriter()
    {
        // Still non-null here means that close() was not reached or failed. zip_discard then drops
        // all pending changes and frees the handle without writing the archive.
        if (zip_ != nullptr) {
            zip_discard(zip_);
        }
    }

    void addFolder(const std::string& name)
    {
        zip_int64_t index = zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8);
        check(index, name);
        // The octal mode is the Unix type and permission word: 040000 marks a directory, 0755 are
        // its permissions. Regular files use 0100000 in the same way.
        finish(index, name, 040755);
    }
    void addBuffer(const std::string& name, std::string bytes)
    {
        // The bytes are moved into buffers_ first, because the source only refers to memory that
        // has to last until the archive is closed. The final 0 tells libzip not to free that
        // memory itself.
        buffers_.push_back(std::move(bytes));
        zip_source_t* source = zip_source_buffer(zip_, buffers_.back().data(), buffers_.back().size(), 0);
        add(name, source, 0100644);
    }
    void addFile(const std::string& name, const std::string& file, bool executable)
    {
        std::error_code error;
        // libzip reads the file no earlier than close(), so a missing one is caught here, where
        // the message can still name it. The error_code overload returns false for a missing path
        // instead of throwing a filesystem exception.
        if (!fs::is_regular_file(file, error)) {
            throw RunError(file + ": no such file");
        }
        // The range 0, -1 takes the whole file. Libraries get the execute bits through 0100755.
        add(name, zip_source_file(zip_, file.c_str(), 0, -1), executable ? 0100755 : 0100644);
    }
    void close()
    {
        // This is where libzip reads the sources and writes the archive, so a full disk or a
        // vanished input shows up here. After a failure the handle stays valid and zip_ stays set,
        // so the message can be fetched and the destructor still discards it.
        if (zip_close(zip_) != 0) {
            std::string message = path_ + ": cannot write the archive: " + zip_strerror(zip_);
            throw RunError(message);
        }
        zip_ = nullptr;
    }

private:
    void add(const std::string& name, zip_source_t* source, unsigned mode)
    {
        // A source that could not be created arrives here as null, which lets both callers pass
        // the result on without checking it themselves.
        if (source == nullptr) {
            throw RunError(path_ + ": cannot add " + name + ": " + zip_strerror(zip_));
        }
        zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // zip_file_add takes over the source only when it succeeds. After a failure it still
        // belongs to the caller and must be freed before check() throws.
        if (index < 0) {
            zip_source_free(source);
        }
        check(index, name);
        finish(index, name, mode);
    }
    void check(zip_int64_t index, const std::string& name)
    {
        if (index < 0) {
            throw RunError(path_ + ": cannot add " + name + ": " + zip_strerror(zip_));
        }
    }
    // A fixed time and Unix modes: the same inputs give the same archive.
    void finish(zip_int64_t index, const std::string& name, unsigned mode)
    {
        const auto entry = static_cast<zip_uint64_t>(index);
        // For the Unix system type the mode sits in the upper 16 bits of the external attributes:
        // 0100644 is 0x81a4, stored as 0x81a40000. Without the fixed time an entry would carry a
        // time that differs from run to run.
        if (zip_file_set_mtime(zip_, entry, 946684800, 0) != 0 ||
            zip_file_set_external_attributes(zip_, entry, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0) {
            throw RunError(path_ + ": cannot set the attributes of " + name + ": " + zip_strerror(zip_));
        }
    }

    std::string path_;
    zip_t* zip_ = nullptr;
    std::vector<std::string> buffers_; // libzip reads them at zip_close
};

// The layout the XCP service of the FMU's adapter will have for `library`'s tables: what
// makeLayout() gives a loaded instance of it.
InstanceLayout layoutOf(const LibraryDescription& library, const std::string& path)
{
    return makeLayout(library, path, makeSchedule(library.models));
}

// Ends with a slash because entry names are built by plain concatenation.
constexpr const char* kXcpFolder = "extra/org.fmi-standard.fmi-ls-xcp/";
// The A2L's address and ports as the service's defaults: MODELHOST_FMU_XCP=5555 matches them.
constexpr const char* kXcpAddress = "127.0.0.1";
constexpr int kXcpPort = 5555;

} // namespace

// Makes the manifest of the XCP layered standard. parameterNames must be in the order of
// kXcpParameters, as withXcpParameters fills it, because each name is paired by index with that
// table's role. The two can differ: a name gets "_" appended when a port already uses it, while
// the role stays what importers look for.
std::string xcpManifestXml(const std::string& a2lName, const std::vector<std::string>& parameterNames)
{
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("fmiLayeredStandardManifest");
    root.append_attribute("xmlns:fmi-ls") = "http://fmi-standard.org/fmi-ls-manifest";
    root.append_attribute("fmi-ls:fmi-ls-name") = "org.fmi-standard.fmi-ls-xcp";
    root.append_attribute("fmi-ls:fmi-ls-version") = "1.0.0";
    root.append_attribute("fmi-ls:fmi-ls-description") =
        "Layered standard based on FMI 2.0 and FMI 3.0 for describing and implementing XCP support for FMUs, which "
        "can either provide an XCP service or allow direct memory access via A2L files.";
    pugi::xml_node interface = root.append_child("Interface");
    interface.append_attribute("definition") = a2lName.c_str();
    // Scheduled Execution steps the models without the service's rows: no DAQ there.
    interface.append_attribute("types") = "CoSimulation";
    const std::string description =
        std::string("The model's ports as the adapter's XCP slave serves them (XCP on TCP and UDP, turned on by ") +
        (parameterNames.empty() ? "" : "the XCP parameters or ") +
        "MODELHOST_FMU_XCP=PORT; see documentation/fmi-ls-xcp.txt)";
    interface.append_attribute("description") = description.c_str();
    interface.append_attribute("containsXCPService") = "true";
    // The A2L's addresses index the ports (from 0x10000, 4 bytes each): no memory of the binary.
    interface.append_attribute("supportsDirectMemoryAccess") = "false";
    // Bounded by both lengths, so an empty or shorter list of names gives fewer Variable elements
    // and never indexes past either list.
    for (std::size_t i = 0; i < parameterNames.size() && i < kXcpParameterCount; ++i) {
        pugi::xml_node variable = interface.append_child("Variable");
        variable.append_attribute("name") = parameterNames[i].c_str();
        variable.append_attribute("role") = kXcpParameters[i].role;
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Declared ahead of its definition further down because withXcpParameters already needs it.
std::string freeName(const LibraryDescription& library, std::string wanted);

// Parses a finished model description, appends one fixed parameter per row of kXcpParameters and
// returns the new text. The names chosen are appended to `names` in table order, for the manifest.
// Because the variables go at the end, the value references of the earlier ones and the position
// indices in the FMI 2.0 ModelStructure stay valid.
std::string withXcpParameters(const std::string& xml, const LibraryDescription& library, int fmiVersion,
                              Fmi3Variant variant, std::vector<std::string>& names)
{
    pugi::xml_document doc;
    // pugixml drops the XML declaration by default. Keeping it preserves the encoding attribute in
    // the text that is saved again below.
    if (!doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_declaration)) {
        throw RunError("modelDescription.xml: cannot add the XCP parameters");
    }
    pugi::xml_node variables = doc.child("fmiModelDescription").child("ModelVariables");
    // After every variable: the ports (FMI 2.0); the ports, time and the clocked variant's clocks (FMI 3.0).
    std::size_t first = library.allPorts().size();
    if (fmiVersion == 3) {
        const Fmi3Layout layout = fmi3Layout(library);
        first = layout.ports + 1 + (variant == Fmi3Variant::Clocked ? layout.clocks.size() : 0);
    }
    const std::string starts = fmiVersion == 3 ? "fmi3EnterInitializationMode" : "fmi2SetupExperiment";
    for (std::size_t i = 0; i < kXcpParameterCount; ++i) {
        const XcpParameter& parameter = kXcpParameters[i];
        names.push_back(freeName(library, parameter.role));
        const std::string description =
            std::string(parameter.description) + " (FMI-LS-XCP; set before " + starts + ", which starts the service)";
        if (fmiVersion == 3) {
            const char* type = parameter.type == XcpParameterType::Boolean   ? "Boolean"
                               : parameter.type == XcpParameterType::Integer ? "UInt16"
                                                                             : "String";
            // In FMI 3.0 the element name is the type itself, whereas FMI 2.0 below uses a
            // ScalarVariable with the type as its child.
            pugi::xml_node variable = variables.append_child(type);
            variable.append_attribute("name") = names.back().c_str();
            variable.append_attribute("valueReference") = static_cast<unsigned long long>(first + i);
            variable.append_attribute("description") = description.c_str();
            variable.append_attribute("causality") = "parameter";
            variable.append_attribute("variability") = "fixed";
            // FMI 3.0 gives the start of a String as a child element, since a string variable may
            // be an array. The other types carry it as an attribute.
            if (parameter.type == XcpParameterType::String) {
                variable.append_child("Start").append_attribute("value") = parameter.start;
            } else {
                variable.append_attribute("start") = parameter.start;
            }
            continue;
        }
        pugi::xml_node variable = variables.append_child("ScalarVariable");
        variable.append_attribute("name") = names.back().c_str();
        variable.append_attribute("valueReference") = static_cast<unsigned long long>(first + i);
        variable.append_attribute("description") = description.c_str();
        variable.append_attribute("causality") = "parameter";
        variable.append_attribute("variability") = "fixed";
        // FMI 2.0 wants a start value for an exact initial, which the type element below supplies.
        variable.append_attribute("initial") = "exact";
        const char* type = parameter.type == XcpParameterType::Boolean   ? "Boolean"
                           : parameter.type == XcpParameterType::Integer ? "Integer"
                                                                         : "String";
        variable.append_child(type).append_attribute("start") = parameter.start;
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

std::string xcpDocumentation(const std::string& modelIdentifier, int fmiVersion)
{
    const std::string freeInstance = fmiVersion == 3 ? "fmi3FreeInstance" : "fmi2FreeInstance";
    const std::string instantiate = fmiVersion == 3 ? "fmi3InstantiateCoSimulation" : "fmi2Instantiate";
    const std::string doStep = fmiVersion == 3 ? "fmi3DoStep" : "fmi2DoStep";
    return modelIdentifier +
           ": the XCP service of this FMU (FMI layered standard for XCP)\n\n"
           "The FMU's binary (linux64 adapter) contains an XCP slave, off unless the environment of the process\n"
           "that loads the FMU turns it on:\n\n"
           "    MODELHOST_FMU_XCP=5555          the TCP and UDP port (0: any free port)\n"
           "    MODELHOST_FMU_XCP_BIND=0.0.0.0  the IPv4 address to listen on (default 127.0.0.1)\n\n"
           "Each instance then listens from " +
           instantiate + " to " + freeInstance +
           " and prints where on\n"
           "standard error; one port serves one instance. The A2L in extra/org.fmi-standard.fmi-ls-xcp/<platform>/\n"
           "names 127.0.0.1 and port 5555; the service gives the A2L of its own address and port with GET_ID 4.\n"
           "The master sees every port of modelDescription.xml as a binary32 at 0x10000 + 4 x its value reference\n"
           "(address extension 0): outputs and signals as MEASUREMENTs, inputs as CHARACTERISTICs, the only values\n"
           "it may write. DAQ lists sample the rows of the ticks a " +
           doStep +
           " runs, one event channel per model\n"
           "period; the DAQ clock counts ticks. A master's write is taken at the next " +
           doStep +
           ", never within\n"
           "one. Scheduled Execution is not sampled. XCP has no authentication: whoever reaches the port can read\n"
           "every port and write the inputs. The win32 adapter has no XCP service.\n" +
           "\nAn importer of the layered standard turns it on with the FMU's fixed parameters (the\n"
           "manifest's Variable elements), set before " +
           (fmiVersion == 3 ? "fmi3EnterInitializationMode" : "fmi2SetupExperiment") +
           ", which starts the service:\nXCPServiceTCPEnable and XCPServiceUDPEnable (Boolean, default false: off), "
           "XCPServiceTCPPort and\nXCPServiceUDPPort (" +
           (fmiVersion == 3 ? "UInt16" : "Integer") +
           ", default 5555), XCPServiceTCPListenAddress and XCPServiceUDPListenAddress\n(String, default "
           "127.0.0.1). One address and port serve TCP and UDP: with both enabled they\nmust be the same. "
           "MODELHOST_FMU_XCP, when set, starts the service at instantiation and the\nparameters then change "
           "nothing.\n";
}

// The file name under which an adapter is searched for. Inside the archive the same file is
// renamed after the model identifier, with the same extension.
std::string adapterFileName(const std::string& platform, int fmiVersion)
{
    return std::string(fmiVersion == 3 ? "modelhost-fmu3-adapter" : "modelhost-fmu-adapter") + libraryExtension(platform);
}

// Translates the platform names used internally into the folder names of FMI 3.0. Anything that is
// not win32 becomes the Linux name, which fits because platformOf returns just these two.
std::string fmi3Platform(const std::string& platform)
{
    return platform == kWin32 ? kX86Windows : kX86_64Linux;
}

// Builds the FMI 2.0 description from the tables alone, without touching the library file.
// modelName serves as both model name and modelIdentifier, so it must be an identifier, which
// packageFmu ensures beforehand.
std::string modelDescriptionXml(const LibraryDescription& library, const std::string& modelName,
                                const std::string& libraryNames)
{
    const Schedule schedule = makeSchedule(library.models);
    const std::vector<const PortRow*> ports = library.allPorts();

    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";

    pugi::xml_node root = doc.append_child("fmiModelDescription");
    root.append_attribute("fmiVersion") = "2.0";
    root.append_attribute("modelName") = modelName.c_str();
    // pugixml copies the text on assignment, so taking c_str() of a temporary is fine here and in
    // the other assignments of this kind.
    root.append_attribute("guid") = guidOf(library).c_str();
    std::string description = "The model library " + libraryNames + " (" + std::to_string(library.models.size()) +
                              " models, base period " + binary64Text(schedule.clock.decimalPeriod()) +
                              " s) as sampled data: every value is binary32; fmi2DoStep(t, h) runs the ticks in "
                              "[t, t+h)";
    root.append_attribute("description") = description.c_str();
    root.append_attribute("generationTool") = kModelhostVersion;
    root.append_attribute("variableNamingConvention") = "flat";
    root.append_attribute("numberOfEventIndicators") = "0";

    pugi::xml_node cs = root.append_child("CoSimulation");
    cs.append_attribute("modelIdentifier") = modelName.c_str();
    cs.append_attribute("needsExecutionTool") = "false";
    cs.append_attribute("canHandleVariableCommunicationStepSize") = "true";
    cs.append_attribute("canInterpolateInputs") = "false";
    cs.append_attribute("maxOutputDerivativeOrder") = "0";
    // The odd spelling is the attribute's name in the FMI 2.0 schema. Correcting it would make the
    // description invalid.
    cs.append_attribute("canRunAsynchronuously") = "false";
    cs.append_attribute("canBeInstantiatedOnlyOncePerProcess") = "false";
    cs.append_attribute("canNotUseMemoryManagementFunctions") = "true";
    cs.append_attribute("canGetAndSetFMUstate") = "true";
    cs.append_attribute("canSerializeFMUstate") = "true";
    cs.append_attribute("providesDirectionalDerivative") = "false";

    pugi::xml_node category = root.append_child("LogCategories").append_child("Category");
    category.append_attribute("name") = kLogCategory;
    category.append_attribute("description") = "Calls that fail: bad arguments, calls out of order, a library "
                                               "that does not match";

    pugi::xml_node experiment = root.append_child("DefaultExperiment");
    experiment.append_attribute("startTime") = "0";
    // The suggested step is one base period, so a master that follows it runs one tick per
    // fmi2DoStep.
    experiment.append_attribute("stepSize") = binary64Text(schedule.clock.decimalPeriod()).c_str();

    pugi::xml_node variables = root.append_child("ModelVariables");
    // The index in allPorts() becomes the value reference. ModelStructure below and
    // withXcpParameters rely on the same order and count.
    for (std::size_t vr = 0; vr < ports.size(); ++vr) {
        const PortRow& port = *ports[vr];
        pugi::xml_node variable = variables.append_child("ScalarVariable");
        variable.append_attribute("name") = port.name.c_str();
        variable.append_attribute("valueReference") = static_cast<unsigned long long>(vr);
        variable.append_attribute("description") = describePort(port, library).c_str();
        const char* causality = port.group == PortGroup::Input    ? "input"
                                : port.group == PortGroup::Output ? "output"
                                                                  : "local";
        variable.append_attribute("causality") = causality;
        variable.append_attribute("variability") = "discrete";
        // FMI 2.0 does not allow `initial` on an input, which needs a start value instead. Outputs
        // and signals are calculated and so must not have a start.
        if (port.group != PortGroup::Input) {
            variable.append_attribute("initial") = "calculated";
        }
        pugi::xml_node real = variable.append_child("Real");
        if (port.group == PortGroup::Input) {
            real.append_attribute("start") = "0";
        }
    }

    // Outputs change only in fmi2DoStep, so none depends directly on an input at a
    // communication point; after initialisation they hold what the init export left.
    pugi::xml_node structure = root.append_child("ModelStructure");
    pugi::xml_node outputs = structure.append_child("Outputs");
    pugi::xml_node initial = structure.append_child("InitialUnknowns");
    for (std::size_t vr = 0; vr < ports.size(); ++vr) {
        if (ports[vr]->group == PortGroup::Output) {
            for (pugi::xml_node list : {outputs, initial}) {
                pugi::xml_node unknown = list.append_child("Unknown");
                // FMI 2.0 refers to variables here by their position counted from 1, not by value
                // reference: the port with reference 3 has index 4. An empty dependencies
                // attribute states that there are none, whereas leaving it out would mean a
                // dependency on everything.
                unknown.append_attribute("index") = static_cast<unsigned long long>(vr + 1);
                unknown.append_attribute("dependencies") = "";
            }
        }
    }
    // The schema does not allow these lists to be empty, so a library without outputs gets
    // neither. Testing one is enough because both are filled in the same loop.
    if (outputs.first_child().empty()) {
        structure.remove_child(outputs);
        structure.remove_child(initial);
    }

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// A name for a variable beside the ports that no port has: `wanted`, or it with "_" added.
std::string freeName(const LibraryDescription& library, std::string wanted)
{
    // With ports "time" and "time_" the wanted "time" becomes "time__". The loop ends because each
    // round makes the name longer and the ports are finite in number.
    while (library.findPort(wanted) != nullptr) {
        wanted += "_";
    }
    return wanted;
}

// Builds the FMI 3.0 description. The clocked variant adds one Clock variable per clock of the
// layout, ties each port to its clock and declares event mode and Scheduled Execution; the other
// variant offers plain co-simulation. Value references run through the ports and then come from
// the Fmi3Layout for time and the clocks.
std::string modelDescriptionXml3(const LibraryDescription& library, const std::string& modelName,
                                 const std::string& libraryNames, Fmi3Variant variant)
{
    const Schedule schedule = makeSchedule(library.models);
    const Fmi3Layout layout = fmi3Layout(library);
    const std::vector<const PortRow*> ports = library.allPorts();
    const bool clocked = variant == Fmi3Variant::Clocked;
    const TickTimeFormatter ticks(schedule.basePeriod);
    // format() fills the local buffer and returns the length, which the string is built from, so
    // no terminating zero is needed.
    auto tickText = [&](std::int64_t tick) {
        char text[TickTimeFormatter::kCapacity];
        return std::string(text, ticks.format(tick, text));
    };
    // The time of tick 1 is one base period as text. Using the same formatter for the step size
    // and the clock intervals keeps their texts consistent with each other.
    const std::string base = tickText(1);

    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";

    pugi::xml_node root = doc.append_child("fmiModelDescription");
    root.append_attribute("fmiVersion") = "3.0";
    root.append_attribute("modelName") = modelName.c_str();
    root.append_attribute("instantiationToken") = instantiationToken(library, variant).c_str();
    std::string description =
        "The model library " + libraryNames + " (" + std::to_string(library.models.size()) + " models, base period " +
        base +
        " s) as sampled data: every value is a binary32 (Float32, moved bit for "
        "bit); tick k lies at startTime + k x " +
        base + " s. " +
        (clocked ? "Each model steps at the ticks of its period's clock: in co-simulation with event mode in "
                   "fmi3UpdateDiscreteStates once the clocks due are set, in Scheduled Execution in "
                   "fmi3ActivateModelPartition; without event mode fmi3DoStep(t, h) runs the ticks in [t, t+h)"
                 : "fmi3DoStep(t, h) runs the ticks in [t, t+h)");
    root.append_attribute("description") = description.c_str();
    root.append_attribute("generationTool") = kModelhostVersion;
    root.append_attribute("variableNamingConvention") = "flat";

    // The capabilities that CoSimulation and ScheduledExecution must state alike. The node is a
    // light handle, so passing it by value still changes the document.
    auto common = [&](pugi::xml_node node) {
        node.append_attribute("modelIdentifier") = modelName.c_str();
        node.append_attribute("needsExecutionTool") = "false";
        node.append_attribute("canBeInstantiatedOnlyOncePerProcess") = "false";
        node.append_attribute("canGetAndSetFMUState") = "true";
        node.append_attribute("canSerializeFMUState") = "true";
        node.append_attribute("providesDirectionalDerivatives") = "false";
        node.append_attribute("providesAdjointDerivatives") = "false";
        node.append_attribute("providesPerElementDependencies") = "false";
    };
    pugi::xml_node cs = root.append_child("CoSimulation");
    common(cs);
    cs.append_attribute("canHandleVariableCommunicationStepSize") = "true";
    cs.append_attribute("fixedInternalStepSize") = base.c_str();
    cs.append_attribute("maxOutputDerivativeOrder") = "0";
    cs.append_attribute("providesIntermediateUpdate") = "false";
    // Early return goes together with event mode: only the clocked variant can have a step end
    // before its full length.
    cs.append_attribute("mightReturnEarlyFromDoStep") = clocked ? "true" : "false";
    cs.append_attribute("canReturnEarlyAfterIntermediateUpdate") = "false";
    cs.append_attribute("hasEventMode") = clocked ? "true" : "false";
    cs.append_attribute("providesEvaluateDiscreteStates") = "false";
    if (clocked) {
        common(root.append_child("ScheduledExecution"));
    }

    pugi::xml_node category = root.append_child("LogCategories").append_child("Category");
    category.append_attribute("name") = kLogCategory;
    category.append_attribute("description") = "Calls that fail: bad arguments, calls out of order, a library "
                                               "that does not match";

    pugi::xml_node experiment = root.append_child("DefaultExperiment");
    experiment.append_attribute("startTime") = "0";
    experiment.append_attribute("stepSize") = base.c_str();

    pugi::xml_node variables = root.append_child("ModelVariables");
    for (std::size_t vr = 0; vr < ports.size(); ++vr) {
        const PortRow& port = *ports[vr];
        pugi::xml_node variable = variables.append_child("Float32");
        variable.append_attribute("name") = port.name.c_str();
        variable.append_attribute("valueReference") = static_cast<unsigned long long>(vr);
        std::string text = describePort(port, library);
        if (port.group == PortGroup::Input) {
            // Drops the remark on rounding that describePort appends for inputs. It applies to FMI
            // 2.0, where values arrive as binary64; here they are Float32 already.
            text = text.substr(0, text.find(" (values set are rounded"));
        }
        variable.append_attribute("description") = text.c_str();
        const char* causality = port.group == PortGroup::Input    ? "input"
                                : port.group == PortGroup::Output ? "output"
                                                                  : "local";
        variable.append_attribute("causality") = causality;
        variable.append_attribute("variability") = "discrete";
        if (clocked) {
            // clockOfPort gives an index into layout.clocks, not a value reference, so the
            // reference is looked up. It names a Clock variable that is only written after the
            // ports, as the order of variables does not matter for this link.
            const Fmi3Clock& clock = layout.clocks[layout.clockOfPort(library, vr)];
            variable.append_attribute("clocks") = std::to_string(clock.valueReference).c_str();
        }
        if (port.group == PortGroup::Input) {
            variable.append_attribute("start") = "0";
        } else {
            variable.append_attribute("initial") = "calculated";
        }
    }
    // FMI 3.0 demands exactly one independent variable. A port may already be called "time", in
    // which case the name gives way and the port keeps its own.
    pugi::xml_node time = variables.append_child("Float64");
    time.append_attribute("name") = freeName(library, "time").c_str();
    time.append_attribute("valueReference") = static_cast<unsigned long long>(layout.timeReference);
    time.append_attribute("description") = "The FMU's time in seconds";
    time.append_attribute("causality") = "independent";
    time.append_attribute("variability") = "continuous";
    if (clocked) {
        for (std::size_t i = 0; i < layout.clocks.size(); ++i) {
            const Fmi3Clock& clock = layout.clocks[i];
            // A clock's interval is the time of the tick at which it is next due after tick 0.
            // With a base period of 0.001 s and everyTicks 10 that is 0.01 s.
            const std::string interval = tickText(clock.everyTicks);
            std::string models;
            for (std::size_t row : clock.models) {
                // Lists the models by their row in the table along with the name, such as "0 (A),
                // 2 (B)", since names alone need not be unique.
                models += (models.empty() ? "" : ", ") + std::to_string(row) + " (" + library.models[row].name + ")";
            }
            pugi::xml_node node = variables.append_child("Clock");
            node.append_attribute("name") = freeName(library, "clock " + interval + " s").c_str();
            node.append_attribute("valueReference") = static_cast<unsigned long long>(clock.valueReference);
            const std::string text = "Ticks every " + interval + " s (every " + std::to_string(clock.everyTicks) +
                                     " base tick" + (clock.everyTicks == 1 ? "" : "s") +
                                     "; the tables' period is the binary32 " + hexText(bitsOf(clock.period)) +
                                     ") for the model rows " + models;
            node.append_attribute("description") = text.c_str();
            node.append_attribute("causality") = "input";
            node.append_attribute("variability") = "discrete";
            // The position in layout.clocks is also the priority, so reordering the layout's
            // clocks would change which of two clocks due at the same time goes first.
            node.append_attribute("priority") = static_cast<unsigned long long>(i);
            node.append_attribute("intervalVariability") = "constant";
            node.append_attribute("intervalDecimal") = interval.c_str();
        }
    }

    // Outputs change only when ticks run, so none depends directly on an input at a
    // communication point; after initialisation they hold what the init export left. Clocked
    // variables are no initial unknowns.
    pugi::xml_node structure = root.append_child("ModelStructure");
    // Two passes, so that all Output elements come before the InitialUnknown ones, as the schema
    // demands. Unlike FMI 2.0, the entries sit directly under ModelStructure and name value
    // references, so nothing is added to vr. With no outputs nothing is written and no empty list
    // needs removing.
    for (const char* list : {"Output", "InitialUnknown"}) {
        if (clocked && std::string(list) == "InitialUnknown") {
            continue;
        }
        for (std::size_t vr = 0; vr < ports.size(); ++vr) {
            if (ports[vr]->group == PortGroup::Output) {
                pugi::xml_node unknown = structure.append_child(list);
                unknown.append_attribute("valueReference") = static_cast<unsigned long long>(vr);
                unknown.append_attribute("dependencies") = "";
            }
        }
    }

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Runs every check that needs no loading first, then calls the caller's hook, reads the tables and
// writes the archive last. A failure at any point throws, and the output is committed only after
// the archive was closed successfully. The report returned names the files packed, the platforms
// and the identifier under which the FMU is known.
PackageReport packageFmu(const PackageRequest& request)
{
    if (request.output.empty()) {
        throw InputError("modelhost fmu: no output file; give it with -o FILE.fmu");
    }
    if (request.libraries.empty()) {
        throw InputError("modelhost fmu: no model library given");
    }
    // Applies to a name given by the user. Without one, a name is derived from the library file
    // further down and tested by the same rule.
    if (request.modelName && !isIdentifier(*request.modelName)) {
        throw InputError("--model-name " + (request.modelName->empty() ? std::string("''") : *request.modelName) +
                         ": the model name is the FMU's modelIdentifier and must be a C identifier "
                         "(letters, digits and _, not starting with a digit)");
    }
    // The checks of `modelhost run`, before anything is loaded: the folder is there and can
    // be written, the target is no folder, and no file that is read (a library, an adapter).
    checkOutputTarget("-o", request.output);
    if (isSpecialFile(request.output)) {
        throw InputError("-o " + request.output + ": an FMU is an archive file; give the name of a file to write");
    }
    // platform -> library path
    std::vector<std::pair<std::string, std::string>> libraries;
    for (const std::string& path : request.libraries) {
        // The platform comes from the contents, not from the extension, so a misnamed file is
        // still put in the right folder.
        std::optional<std::string> platform = platformOf(path);
        if (!platform) {
            throw InputError(path + ": neither a linux64 shared object (ELF x86-64) nor a win32 DLL (PE i386)");
        }
        // One library per platform is required because the platform names the folder inside the
        // archive and is the key of the adapter map. The list therefore never has more than two
        // entries.
        for (const auto& [other, otherPath] : libraries) {
            if (other == *platform) {
                throw InputError(path + ": a second " + *platform + " library after " + otherPath +
                                 "; give one library per platform");
            }
        }
        libraries.emplace_back(*platform, path);
    }
    // Points into `libraries`, which must not grow or be reordered from here on. The loop that
    // collects the library names also compares addresses with it to skip the native entry.
    const std::string* native = nullptr;
    for (const auto& [platform, path] : libraries) {
        if (platform == thisPlatform()) {
            native = &path;
        }
    }
    if (native == nullptr) {
        throw InputError(std::string("modelhost fmu: give the ") + thisPlatform() +
                         " build of the library too: its tables are read from it");
    }

    for (const auto& [platform, path] : libraries) {
        checkNotAnInput("-o", request.output, "the library", path);
    }
    // Checked before the output is opened, so that an input the caller read elsewhere is not
    // replaced by the archive either.
    for (const std::string& input : request.otherInputs) {
        checkNotAnInput("-o", request.output, "the input file", input);
    }

    PackageReport report;
    if (request.modelName) {
        report.modelIdentifier = *request.modelName;
    } else {
        std::string stem = fs::path(*native).stem().string();
        // Strips the usual prefix of a shared object: "libBrenvik.so" gives "Brenvik",
        // "Brenvik.so" stays as it is, and "lib.so" keeps "lib" because nothing would be left. A
        // result such as "foo-1" is refused below and asks for --model-name.
        if (fs::path(*native).extension() == ".so" && stem.rfind("lib", 0) == 0 && stem.size() > 3) {
            stem = stem.substr(3);
        }
        if (!isIdentifier(stem)) {
            throw InputError(*native + ": \"" + stem + "\" is no C identifier to name the FMU by; give --model-name NAME");
        }
        report.modelIdentifier = stem;
    }

    std::map<std::string, std::string> adapters; // platform -> the adapter it gets
    for (const auto& [platform, path] : libraries) {
        const std::string name = adapterFileName(platform, request.fmiVersion);
        const std::vector<std::string> folders = adapterFolders(request, platform, path);
        for (const std::string& folder : folders) {
            std::error_code error;
            // The first folder that holds the adapter wins. The error_code overload treats a
            // folder that does not exist as a miss, so the search goes on.
            if (fs::is_regular_file(joinPath(folder, name), error)) {
                adapters[platform] = joinPath(folder, name);
                break;
            }
        }
        if (adapters.count(platform) == 0) {
            if (folders.size() == 1) {
                throw RunError("no " + platform + " FMU adapter at " + joinPath(folders[0], name) +
                               " (give --adapters DIR)");
            }
            std::string places;
            for (std::size_t i = 0; i < folders.size(); ++i) {
                // Joins the folders for the message: three of them read "a, b or c", two read "a
                // or b".
                places += (i == 0 ? "" : i + 1 == folders.size() ? " or " : ", ") + folders[i];
            }
            throw RunError("no " + platform + " FMU adapter " + name + " in " + places +
                           (platform == kWin32 ? " (build the win32 preset, whose bin/ holds it beside the DLL, "
                                                 "or give --adapters DIR)"
                                               : " (give --adapters DIR)"));
        }
        // Has to wait until the adapter is found, but still comes before the output is opened.
        checkNotAnInput("-o", request.output, "the FMU adapter", adapters[platform]);
    }

    // The hook is optional and gets the final identifier. Everything above has passed by now, and
    // the library has not been loaded nor the output opened, so a hook that throws stops the
    // packaging with nothing written.
    if (request.checkBeforeWriting) {
        request.checkBeforeWriting(report.modelIdentifier);
    }

    // Only this platform's build can be loaded here, so its tables stand for all the libraries in
    // the archive, including the layout of the other platform's A2L below.
    const LibraryDescription library = describeLibrary(*native);
    report.guid = guidOf(library);
    report.libraryPath = *native;
    report.library = library;

    // The description names every library the FMU carries: "libBrenvik.so and its win32 build
    // Brenvik.dll".
    std::string libraryNames = fs::path(*native).filename().string();
    for (const auto& [platform, path] : libraries) {
        if (&path != native) {
            libraryNames += " and its " + (request.fmiVersion == 3 ? fmi3Platform(platform) : platform) + " build " +
                            fs::path(path).filename().string();
        }
    }
    std::string xml = request.fmiVersion == 3
                          ? modelDescriptionXml3(library, report.modelIdentifier, libraryNames, request.variant)
                          : modelDescriptionXml(library, report.modelIdentifier, libraryNames);
    // FMI 2.0 with --xcp: the layered standard's configuration parameters after the ports.
    std::vector<std::string> xcpParameterNames;
    // Done for both FMI versions. It also fills xcpParameterNames, which later decides on the
    // marker file and the manifest's Variable elements, so it must come before the archive is
    // written.
    if (request.xcp) {
        xml = withXcpParameters(xml, library, request.fmiVersion, request.variant, xcpParameterNames);
    }
    // FMI 3.0 identifies the FMU by a token that also depends on the variant. The report has to
    // hold the value written into the XML, so it replaces the guid set above.
    if (request.fmiVersion == 3) {
        report.guid = instantiationToken(library, request.variant);
    }

    // The archive goes to the writing path of `output`, while error messages name the requested
    // file. The inner block makes sure that the ZipWriter is gone before commit().
    OutputFile output(request.output, false, request.sync);
    {
        ZipWriter zip(output.writingPath(), request.output);
        // Records files only. Folders are added to the archive but do not appear in the report.
        auto entry = [&](const std::string& name) { report.entries.push_back(name); };
        zip.addBuffer("modelDescription.xml", xml);
        entry("modelDescription.xml");
        for (const char* top : {"binaries/", "resources/"}) {
            zip.addFolder(top);
            for (const auto& [platform, path] : libraries) {
                const std::string folder = request.fmiVersion == 3 ? fmi3Platform(platform) : platform;
                const std::string sub = std::string(top) + folder + "/";
                zip.addFolder(sub);
                // FMI requires the library in binaries/ to be named after the modelIdentifier, so
                // the adapter is renamed. The model library goes to resources/ under its own file
                // name: for FMI 2.0, binaries/linux64/Brenvik.so stands beside
                // resources/linux64/libBrenvik.so.
                if (std::string(top) == "binaries/") {
                    const std::string name = sub + report.modelIdentifier + libraryExtension(platform);
                    zip.addFile(name, adapters.at(platform), true);
                    entry(name);
                } else {
                    const std::string name = sub + fs::path(path).filename().string();
                    zip.addFile(name, path, true);
                    entry(name);
                }
            }
            // The marker lies directly in resources/, beside the platform folders, and is present
            // exactly when the description has the XCP parameters.
            if (std::string(top) == "resources/" && !xcpParameterNames.empty()) {
                const std::string name = std::string(top) + kXcpParametersMarker;
                zip.addBuffer(name, "This FMU has the FMI-LS-XCP configuration parameters (modelhost fmu --xcp).\n");
                entry(name);
            }
        }
        if (request.xcp) {
            const std::string a2lName = report.modelIdentifier + ".a2l";
            // Parent folders are added before their children, so the nested path gets an entry for
            // each level.
            zip.addFolder("extra/");
            zip.addFolder(kXcpFolder);
            zip.addBuffer(std::string(kXcpFolder) + "fmi-ls-manifest.xml", xcpManifestXml(a2lName, xcpParameterNames));
            entry(std::string(kXcpFolder) + "fmi-ls-manifest.xml");
            for (const auto& [platform, path] : libraries) {
                const std::string sub =
                    std::string(kXcpFolder) + (request.fmiVersion == 3 ? fmi3Platform(platform) : platform) + "/";
                zip.addFolder(sub);
                // Each platform gets its own A2L, made from the same tables but with that
                // library's path. The port is passed twice, once for TCP and once for UDP, because
                // one number serves both.
                zip.addBuffer(sub + a2lName, xcp::writeA2l(xcp::describeForA2l(layoutOf(library, path), kXcpAddress,
                                                                               kXcpPort, kXcpPort)));
                entry(sub + a2lName);
            }
            zip.addFolder("documentation/");
            zip.addBuffer("documentation/fmi-ls-xcp.txt", xcpDocumentation(report.modelIdentifier, request.fmiVersion));
            entry("documentation/fmi-ls-xcp.txt");
        }
        zip.close();
    }
    output.commit();
    // Follows the order in which the libraries were given, with the folder names used inside the
    // archive.
    for (const auto& [platform, path] : libraries) {
        report.platforms.push_back(request.fmiVersion == 3 ? fmi3Platform(platform) : platform);
    }
    return report;
}

} // namespace modelhost::fmu
