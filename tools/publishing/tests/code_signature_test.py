"""A launcher build's signature judged by the tool exactly as a launcher's own
reader judges it: builds signed with unusual certificates, and one-byte
mutants of a sound signature."""

import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

from support import launcher_build, sign_build, test_certificates
from publishing.code_signature import NOT_TIMESTAMPED, TRAILER_BYTES, signature_fault

CHECKER = os.environ.get("ZAV_CHECK_SIGNATURE")

CA = ("basicConstraints=critical,CA:TRUE\n"
      "keyUsage=critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier=hash\n")
LEAF = ("basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=codeSigning\n")
P256 = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]


def curve(name):
    return ["-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{name}"]


def verdict_of(data: bytes) -> str:
    fault = signature_fault(data)
    return "ok" if fault is None else fault


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class CodeSignatureTest(unittest.TestCase):

    def setUp(self):
        if not CHECKER:
            self.skipTest("ZAV_CHECK_SIGNATURE names no zav_check_signature to judge builds with")
        self.certs = test_certificates()
        self.dir = tempfile.TemporaryDirectory(prefix="zav-publish-signature-")
        self.base = self.dir.name
        # Reading the system's bundle of roots costs every check about 30 ms:
        # the tests trust their timestamping root in SSL_CERT_DIR alone.
        self.cert_file = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = os.path.join(self.base, "no-roots.pem")
        open(os.environ["SSL_CERT_FILE"], "w").close()

    def tearDown(self):
        if self.cert_file is None:
            del os.environ["SSL_CERT_FILE"]
        else:
            os.environ["SSL_CERT_FILE"] = self.cert_file
        self.dir.cleanup()

    def issue(self, name, key, extensions, issuer):
        """name.pem and name.key in the certificate folder: a key made with the
        genpkey arguments key, certified by issuer (a name there) with the
        extensions given, valid from now on."""
        certs = self.certs
        with open(os.path.join(certs, name + ".cnf"), "w") as f:
            f.write("[x]\n" + extensions)
        openssl("genpkey", *key, "-out", name + ".key", cwd=certs)
        openssl("req", "-new", "-key", name + ".key", "-subj",
                f"/O=Tarvenholt Test/CN=Tarvenholt Test {name}", "-out", name + ".csr",
                "-config", "ca.cnf", cwd=certs)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
                issuer + ".key", "-set_serial", str(zlib.crc32(name.encode())), "-days", "3650",
                "-extfile", name + ".cnf", "-extensions", "x", "-out", name + ".pem", cwd=certs)

    def judged(self, paths, env=None):
        """The launcher reader's verdicts of the files at paths, in order."""
        done = subprocess.run([CHECKER, *paths], capture_output=True, text=True, check=True,
                              env=env)
        return done.stdout.splitlines()

    def signed(self, name, **how):
        path = os.path.join(self.base, name)
        with open(path, "w") as f:
            f.write(launcher_build(9))
        sign_build(path, **how)
        return path

    def test_builds_signed_with_unusual_certificates_get_the_launchers_verdict(self):
        # (row, leaf's key, leaf's extensions beyond code signing, intermediate
        # as (key, extensions beyond a CA's) or None for the test CA, verdict)
        rows = [
            ("critical subjectKeyIdentifier", P256, "subjectKeyIdentifier=critical,hash\n", None,
             "WinVerifyTrust: 0x800B010A"),
            ("critical authorityKeyIdentifier", P256,
             "authorityKeyIdentifier=critical,keyid\n", None, "WinVerifyTrust: 0x800B010A"),
            ("critical authorityInfoAccess", P256,
             "authorityInfoAccess=critical,OCSP;URI:http://ocsp.example.com/\n", None,
             "WinVerifyTrust: 0x800B010A"),
            ("critical issuerAltName", P256, "issuerAltName=critical,DNS:ca.example.com\n", None,
             "WinVerifyTrust: 0x800B010A"),
            ("an unknown critical extension", P256, "1.2.3.4.5=critical,DER:05:00\n", None,
             "WinVerifyTrust: 0x800B010A"),
            ("critical OCSP noCheck", P256, "1.3.6.1.5.5.7.48.1.5=critical,DER:05:00\n", None,
             "ok"),
            ("critical nsCertType", P256, "nsCertType=critical,objsign\n", None, "ok"),
            ("a secp256k1 signer", curve("secp256k1"), "", None, "ok"),
            ("a brainpoolP256r1 signer", curve("brainpoolP256r1"), "", None, "ok"),
            ("a P-384 signer", curve("P-384"), "", None, "ok"),
            ("an RSA signer", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], "",
             None, "ok"),
            ("a secp256k1 intermediate", P256, "", (curve("secp256k1"), ""), "ok"),
            ("an RSA-PSS intermediate", P256, "",
             (["-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"], ""), "ok"),
            ("an intermediate with critical policyMappings", P256, "",
             (P256, "certificatePolicies=1.2.3.4\n"
                    "policyMappings=critical,1.2.3.4:1.2.3.5\n"), "ok"),
            ("an intermediate that is no CA", P256, "",
             (P256, "basicConstraints=critical,CA:FALSE\n"), "WinVerifyTrust: 0x800B010A"),
        ]
        paths, expected = [], []
        for number, (row, key, extensions, intermediate, verdict) in enumerate(rows):
            issuer, chain = "ica", "chain"
            if intermediate is not None:
                issuer, chain = f"row{number}-ica", f"row{number}-chain"
                ica_key, ica_extensions = intermediate
                # A later line of a key overrides an earlier one.
                ca = "".join(line + "\n" for line in CA.splitlines()
                             if line.split("=")[0] + "=" not in ica_extensions)
                self.issue(issuer, ica_key, ca + ica_extensions, "root")
                with open(os.path.join(self.certs, chain + ".pem"), "w") as f:
                    for name in (issuer, "root"):
                        with open(os.path.join(self.certs, name + ".pem")) as part:
                            f.write(part.read())
            leaf = f"row{number}-leaf"
            self.issue(leaf, key, LEAF + extensions, issuer)
            paths.append(self.signed(f"row{number}", leaf=leaf, chain=chain))
            expected.append(verdict)
        launcher = self.judged(paths)
        for (row, *_), path, verdict, judged in zip(rows, paths, expected, launcher):
            with self.subTest(row):
                with open(path, "rb") as f:
                    self.assertEqual(verdict_of(f.read()), judged)
                self.assertEqual(judged, verdict)

        # The timestamping root in SSL_CERT_DIR under a name that is not its
        # hash: OpenSSL never finds it there, and the build is not timestamped.
        path = self.signed("stamped")
        hashed = os.environ["SSL_CERT_DIR"]
        misnamed = os.path.join(self.base, "misnamed")
        os.makedirs(misnamed)
        for name in os.listdir(hashed):
            shutil.copy(os.path.join(hashed, name), os.path.join(misnamed, "0" + name[1:]))
        with open(path, "rb") as f:
            data = f.read()
        for folder, verdict in ((hashed, "ok"), (misnamed, NOT_TIMESTAMPED)):
            with self.subTest(cert_dir=os.path.basename(folder)):
                env = dict(os.environ, SSL_CERT_DIR=folder)
                self.assertEqual(self.judged([path], env), [verdict])
                os.environ["SSL_CERT_DIR"] = folder
                try:
                    self.assertEqual(verdict_of(data), verdict)
                finally:
                    os.environ["SSL_CERT_DIR"] = hashed

    def test_every_one_byte_mutant_of_a_sound_signature_gets_the_launchers_verdict(self):
        with open(self.signed("sound"), "rb") as f:
            sound = f.read()
        length = int.from_bytes(sound[-TRAILER_BYTES:-TRAILER_BYTES + 8], "little")
        start = len(sound) - TRAILER_BYTES - length
        masks = (0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF)
        count = 600
        mutants, paths = [], []
        for i in range(count):
            at = start + i * length // count
            data = bytearray(sound)
            data[at] ^= masks[i % len(masks)]
            path = os.path.join(self.base, f"mutant-{i}")
            with open(path, "wb") as f:
                f.write(data)
            mutants.append((at - start, bytes(data)))
            paths.append(path)
        launcher = self.judged(paths)
        self.assertEqual(len(launcher), count)
        tool = [verdict_of(data) for _, data in mutants]
        differ = [(offset, ours, judged)
                  for (offset, _), ours, judged in zip(mutants, tool, launcher) if ours != judged]
        self.assertEqual(differ, [])
        # The sweep reaches every step of the check.
        self.assertLessEqual({"WinVerifyTrust: 0x800B0100", "WinVerifyTrust: 0x80096010",
                              "WinVerifyTrust: 0x800B010A", NOT_TIMESTAMPED, "ok"},
                             set(launcher))


if __name__ == "__main__":
    unittest.main()
