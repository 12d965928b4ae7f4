// The authority object through the gate: a grant is recorded only on polkit's yes, for a form
// the caller itself holds, and it lives only as long as that caller; the rights a form may
// hold are the product's two and the actions of the operations that take a form.
#include "GateTestBase.h"

namespace {

using namespace gatetest;
using Answer = FakePolkit::Answer;

// python3-dbus as nobody: holds a form of its own, asks the authority to extend it by each
// right named, prints one line per answer ("granted" or the error's name and message), then
// keeps the form until its standard input ends.
constexpr char kHolder[] = R"(
import dbus, fcntl, os, struct, sys
directory, address, service = sys.argv[1], sys.argv[2], sys.argv[3]
form = bytes.fromhex(sys.argv[4])
fd = os.open(os.path.join(directory, form.hex()), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
bus = dbus.bus.BusConnection(address)
authority = dbus.Interface(bus.get_object(service, "/com/zentu/pro/deploy/Authority"),
                           "com.zentu.pro.deploy.Authority")
for right in sys.argv[5:]:
    try:
        authority.extendRights(dbus.ByteArray(form), right, dbus.UInt32(0))
        print("granted", flush=True)
    except dbus.DBusException as e:
        print(e.get_dbus_name(), e.get_dbus_message(), flush=True)
sys.stdin.read()
)";

class DTAuthorityServiceTest : public GateTestBase {
  protected:
    // The holder above, with its pipes.
    SandboxProcess::Child holder(const AuthorizationExternalForm& form,
                                 const std::vector<std::string>& rights) {
        std::string hex;
        for (const auto byte : form) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 0x0f];
        }
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         "-c",
                                         kHolder,
                                         authority_->directory(),
                                         PrivateBus::address(),
                                         connection_->uniqueName(),
                                         hex};
        argv.insert(argv.end(), rights.begin(), rights.end());
        SandboxProcess::Options options;
        options.user = &SandboxProcess::nobody();
        options.pipes = true;
        return SandboxProcess::spawn(argv, options);
    }
    // The next line the holder prints, the loop served meanwhile.
    std::string answer(SandboxProcess::Child& child) {
        std::optional<std::string> line;
        runUntil([&] {
            if (!line) {
                line = child.line(std::chrono::milliseconds(10));
            }
            return line.has_value();
        });
        return line.value_or("(nothing)");
    }
};

TEST_F(DTAuthorityServiceTest, AGrantNeedsPolkitsYesAndDiesWithItsHolder) {
    FakePolkit polkit(Answer::No);
    AuthorizationExternalForm form{};
    form.fill(0x61);
    auto refused = holder(form, {kXNTAdminRightsName});
    EXPECT_EQ(answer(refused).rfind("org.freedesktop.DBus.Error.AccessDenied polkit refused", 0),
              0u);
    EXPECT_FALSE(XNTAdminRights::checkExternalForm(form, *authority_));
    EXPECT_TRUE(fs::is_empty(authority_->grantsDirectory()));
    refused.closeInput();
    ASSERT_TRUE(refused.wait(std::chrono::seconds(30)));

    polkit.setAnswer(Answer::Yes);
    AuthorizationExternalForm granted{};
    granted.fill(0x62);
    auto alive = holder(granted, {kXNTAdminRightsName});
    EXPECT_EQ(answer(alive), "granted");
    EXPECT_TRUE(XNTAdminRights::checkExternalForm(granted, *authority_));
    EXPECT_TRUE(XNTAdminRights::checkExternalFormFor(DTAdministratorOperation::Install, granted,
                                                     *authority_));
    // Once its holder has ended, the grant passes no more, whoever locks the file next.
    alive.closeInput();
    ASSERT_TRUE(alive.wait(std::chrono::seconds(30)));
    EXPECT_FALSE(XNTAdminRights::checkExternalForm(granted, *authority_));
    EXPECT_EQ(authority_->sweepGrants(), 0u);
}

TEST_F(DTAuthorityServiceTest, AFormMayHoldTheActionOfOneOperation) {
    FakePolkit polkit(Answer::Yes);
    AuthorizationExternalForm form{};
    form.fill(0x63);
    auto child = holder(form, {kDTInstallAction, kDTRemovePathAction, "com.zentu.otherRights"});
    EXPECT_EQ(answer(child), "granted");
    // The actions asked of polkit at each call are no rights of a form, nor is anything else.
    EXPECT_EQ(answer(child).rfind("org.freedesktop.DBus.Error.InvalidArgs", 0), 0u);
    EXPECT_EQ(answer(child).rfind("org.freedesktop.DBus.Error.InvalidArgs", 0), 0u);
    ASSERT_EQ(polkit.asked().size(), 1u);
    EXPECT_EQ(polkit.asked()[0].action, kDTInstallAction);

    const struct {
        DTAdministratorOperation operation;
        bool passes;
    } rows[] = {
        {DTAdministratorOperation::Install, true},
        {DTAdministratorOperation::Uninstall, false},
        {DTAdministratorOperation::AutorunList, false},
        {DTAdministratorOperation::BrokerSocket, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(XNTAdminRights::checkExternalFormFor(row.operation, form, *authority_),
                  row.passes);
    }
    EXPECT_FALSE(XNTAdminRights::checkExternalForm(form, *authority_));
    child.closeInput();
}

TEST_F(DTAuthorityServiceTest, OnlyTheCallersOwnFormIsExtended) {
    FakePolkit polkit(Answer::Yes);
    AuthorizationExternalForm roots{};
    roots.fill(0x64);
    const std::string bytes = [&] {
        std::string text = "[byte ";
        for (std::size_t i = 0; i < roots.size(); ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(roots[i]);
        }
        return text + "]";
    }();
    auto notHeld =
        gdbus(std::string(kAuthorityObjectPath), std::string(kAuthorityInterface) + ".extendRights",
              {bytes, "'com.zentu.adminRights'", "0"}, false);
    EXPECT_NE(notHeld->wait(), 0);
    EXPECT_NE(notHeld->output().find("does not hold"), std::string::npos) << notHeld->output();
    EXPECT_TRUE(polkit.asked().empty());
}

// The client library's request: a prompt is asked only when the caller allowed one, and
// only after the check without one came back with a challenge.
TEST_F(DTAuthorityServiceTest, TheClientsRequestAllowsAPromptExactlyWhenAsked) {
    FakePolkit polkit(Answer::Challenge, Answer::Yes);
    ASSERT_TRUE(connection_->registerName(kDeployToolServiceName));
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive);
        const auto before = polkit.asked().size();
        SandboxProcess::Options options =
            SandboxProcess::withVariable("DBUS_SYSTEM_BUS_ADDRESS", PrivateBus::address());
        options.user = &SandboxProcess::nobody();
        SandboxProcess::Child child = SandboxProcess::spawnFunction(
            [&] {
                XNTAdminRights rights(kXNTAdminRightsName, *authority_);
                if (!rights.obtain(interactive ? kAuthorizationFlagInteractionAllowed : 0)) {
                    std::fprintf(stderr, "obtain: %s\n", rights.lastError()->describe().c_str());
                    ::_exit(1);
                }
                ::_exit(0);
                return 0;
            },
            options);
        ASSERT_TRUE(runUntil([&] { return !child.running(); }));
        EXPECT_EQ(child.status(), interactive ? 0 : 1);
        const auto asked = polkit.asked();
        std::vector<std::uint32_t> flags;
        for (std::size_t i = before; i < asked.size(); ++i) {
            flags.push_back(asked[i].flags);
        }
        const std::vector<std::uint32_t> expected =
            interactive ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{0};
        EXPECT_EQ(flags, expected);
    }
}

}  // namespace
