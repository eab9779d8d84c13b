#pragma once

// Test support: certificates made at run time with the `openssl` command in a directory of
// their own, removed again with the object; ECDSA P-256 keys. Header-only; for tests only.
//
// Example:
//   tarvel::tls::TestCertificates certs;
//   certs.MakeCa("ca");
//   certs.MakeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
//   ... certs.Cert("server"), certs.Key("server"), certs.Cert("ca") ...

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace tarvel::tls {

class TestCertificates {
 public:
  TestCertificates() {
    char pattern[] = "/tmp/tarvel-certs-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made != nullptr ? made : "/nonexistent";
  }
  ~TestCertificates() { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // A self-signed CA `name` (its CN too), valid for a day.
  void MakeCa(const std::string& name) {
    run("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=" + name + " -keyout " + Key(name) + " -out " + Cert(name));
  }

  // A certificate `name` for CN `common_name` signed by the CA `ca`, with the subject
  // alternative names `sans` ("DNS:a,IP:1.2.3.4"; none when empty), valid for `days` from now
  // (-1: it expired at the moment it was made).
  void MakeLeaf(const std::string& name, const std::string& ca, const std::string& common_name,
                const std::string& sans, int days = 1) {
    const std::string csr = dir_ + "/" + name + ".csr";
    run("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        common_name + " -keyout " + Key(name) + " -out " + csr);
    std::string extensions = dir_ + "/" + name + ".ext";
    std::ofstream(extensions) << (sans.empty() ? "" : "subjectAltName=" + sans + "\n")
                              << "basicConstraints=CA:FALSE\n";
    run("x509 -req -in " + csr + " -CA " + Cert(ca) + " -CAkey " + Key(ca) + " -set_serial " +
        std::to_string(++serial_) + " -days " + std::to_string(days) + " -extfile " + extensions +
        " -out " + Cert(name));
  }

  // As MakeLeaf, but valid from a minute ago until `seconds` from now: a certificate that
  // expires while a test runs.
  void MakeBriefLeaf(const std::string& name, const std::string& ca, const std::string& common_name,
                     const std::string& sans, int seconds) {
    const std::string csr = dir_ + "/" + name + ".csr";
    run("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        common_name + " -keyout " + Key(name) + " -out " + csr);
    const std::string config = caConfig(name, sans);
    run("ca -batch -notext -rand_serial -config " + config + " -cert " + Cert(ca) + " -keyfile " +
        Key(ca) + " -in " + csr + " -startdate " + utcTime(-60) + " -enddate " + utcTime(seconds) +
        " -out " + Cert(name));
  }

  // A revocation list of the CA `ca` (valid for a day) that revokes the certificates named in
  // `revoked`, in Crl(ca); made anew on each call.
  void MakeCrl(const std::string& ca, const std::vector<std::string>& revoked) {
    const std::string config = caConfig(ca + "-crl", "");
    const std::string signer = " -config " + config + " -cert " + Cert(ca) + " -keyfile " + Key(ca);
    for (const std::string& name : revoked) run("ca" + signer + " -revoke " + Cert(name));
    run("ca -gencrl -crldays 1" + signer + " -out " + Crl(ca));
  }

  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string Crl(const std::string& ca) const { return dir_ + "/" + ca + ".crl.pem"; }
  const std::string& Dir() const { return dir_; }

 private:
  void run(const std::string& arguments) {
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The configuration of `openssl ca` for the job `job`, with a database of its own (emptied):
  // leaves with the subject alternative names `sans` (none when empty).
  std::string caConfig(const std::string& job, const std::string& sans) {
    const std::string config = dir_ + "/" + job + ".cnf";
    const std::string index = dir_ + "/" + job + ".index";
    std::ofstream(index).flush();
    std::ofstream(config) << "[ca]\ndefault_ca = job\n[job]\ndatabase = " << index
                          << "\nserial = " << dir_ << "/" << job << ".serial"
                          << "\nnew_certs_dir = " << dir_
                          << "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          << "x509_extensions = leaf\n[any]\ncommonName = supplied\n[leaf]\n"
                          << (sans.empty() ? "" : "subjectAltName = " + sans + "\n")
                          << "basicConstraints = CA:FALSE\n";
    return config;
  }

  // ASN.1 UTCTime `offset` seconds from now, YYMMDDHHMMSSZ.
  static std::string utcTime(int offset) {
    const std::time_t at = std::time(nullptr) + offset;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
    return text;
  }

  std::string dir_;
  int serial_ = 0;
};

}  // namespace tarvel::tls
