// Keys made by the key dialog in real use: OpenSSH's ssh-keygen reads the
// stored private key back, and the OpenSSH client logs in with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/storage/store.h"
#include "internal/ui/hub/keys/keys.h"
#include "internal/vault/vault.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Keeps the key type and the base64 blob and drops the trailing comment, which may differ between
// two copies of one key: "ssh-ed25519 AAAA me" becomes "ssh-ed25519 AAAA".
std::string firstTwoFields(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

TEST(KeyDialogPeer, GeneratedKeysWorkWithOpenSSH) {
  testsupport::SshdOptions opts;
  // With both password methods off, a successful login has to come from the key.
  opts.password = false;
  opts.keyboardInteractive = false;
  testsupport::SshdPeer sshd(opts);
  testsupport::TempDir dir{"velmora-keygen"};
  auto made = NewController(core::Context::Background(), (dir.path() / "data").string());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto c = *made;
  const fs::path askpass = dir.path() / "askpass.sh";
  for (int algo = 0; algo < 3; algo++) {
    for (const std::string pass : {"", "gen pass"}) {
      SCOPED_TRACE(std::to_string(algo) + "/" + pass);
      KeyModalState st;
      // The name also serves as the file name below, so it differs in each of the six rounds:
      // "gen-0", "gen-0-p", "gen-1" and so on.
      st.Name = "gen-" + std::to_string(algo) + (pass.empty() ? "" : "-p");
      st.AlgoIdx = algo;
      st.Passphrase = pass;
      OpenKeyModal(*c, std::move(st));
      runKeyModalAction(*c);
      // The action finishes through closures posted to the UI queue, so the queue is pumped until
      // the dialog is no longer busy.
      ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return !c->KeyModal.Busy; }));
      ASSERT_FALSE(c->KeyModal.Open) << c->KeyModal.ErrorMsg;
      // After a successful save the selection is expected to be on the new key.
      const auto& k = c->SSHKeys.at(c->SelectedKey);
      auto priv = c->Store->GetSecret(core::Context::Background(), c->Vault.get(), k.PrivateKeySecretID,
                                      core::SecretKind::PrivateKey);
      ASSERT_TRUE(priv.has_value()) << priv.error().Message();
      const fs::path keyFile = dir.path() / k.Name;
      {
        // The inner scope closes the stream, so the whole key is on disk before ssh-keygen opens
        // it.
        std::ofstream out(keyFile, std::ios::binary);
        out << priv->view();
      }
      // OpenSSH refuses a private key file that other users can read.
      fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
      std::string pub;
      // `-y` derives the public key from the private one, which for an encrypted key works only
      // with the right passphrase.
      ASSERT_EQ(testsupport::RunCommand("ssh-keygen -y -P '" + pass + "' -f " + keyFile.string(), &pub), 0) << pub;
      EXPECT_EQ(firstTwoFields(pub), firstTwoFields(k.PublicKey));
      sshd.Authorize(k.PublicKey);
      {
        // ssh runs this helper and reads the passphrase from its output, so it is rewritten for
        // each key.
        std::ofstream out(askpass);
        out << "#!/bin/sh\necho '" << pass << "'\n";
      }
      fs::permissions(askpass, fs::perms::owner_all);
      std::string out;
      // `force` makes ssh use the helper even where a terminal exists, and `setsid -w` waits so
      // that ssh's exit status is returned. `-F none` and `IdentitiesOnly` keep the user's own
      // configuration and agent keys out of the login.
      const std::string cmd = "SSH_ASKPASS=" + askpass.string() +
                              " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid -w ssh -F none -o IdentitiesOnly=yes"
                              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                              " -o NumberOfPasswordPrompts=1 -o PreferredAuthentications=publickey -i " +
                              keyFile.string() + " -p " + std::to_string(sshd.port()) + " " + testsupport::kUser1 +
                              "@127.0.0.1 'echo logged-in' </dev/null";
      ASSERT_EQ(testsupport::RunCommand(cmd, &out), 0) << out << "\n" << sshd.log();
      EXPECT_NE(out.find("logged-in"), std::string::npos) << out;
    }
  }
  c->Close();
}

}  // namespace
}  // namespace workspace
