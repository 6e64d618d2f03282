#!/usr/bin/env python3
"""Measures what checking one signed launcher costs, against yardsticks.

Run by bench.sh. The launcher is signed here with a throwaway key (openssl
makes it, osslsigncode signs, both into a temporary folder), then timed in
interleaved rounds, side by side, after one round to warm the caches:
  A  ./verify.sh on the signed launcher (bash and the package check, Python
     and its imports, the reference lookup, the signature rule, the chain);
  B  osslsigncode verify of the same file alone, the yardstick that the
     check once ran as one of its steps;
  C  the floor of its libraries: Python importing asn1crypto's CMS, the
     OpenSSL binding of cryptography and pyOpenSSL, and pefile.
  D  (with --before CHECKOUT) that checkout's ./verify.sh on the same file,
     e.g. a clone of an older commit with its reference build up to date.
Prints the medians and the ratios A/B, A/C (and A/D); A's target is 0.1 s
warm.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FLOOR = "import asn1crypto.cms, asn1crypto.tsp, cryptography.hazmat.backends.openssl, OpenSSL.crypto, pefile"


def signed_launcher(launcher, folder):
    """launcher signed with a throwaway self-signed code-signing key, in folder."""
    key, certificate, target = folder / "key.pem", folder / "certificate.pem", folder / "signed.exe"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(certificate), "-subj", "/CN=Bench Signer", "-days", "30",
                    "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", str(certificate), "-key", str(key), "-h", "sha256",
                    "-in", str(launcher), "-out", str(target)], check=True, capture_output=True)
    return target, certificate


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True, help="an unsigned Corvanta.exe of this checkout's build")
    parser.add_argument("--rounds", type=int, default=15, help="counted rounds (after one to warm up)")
    parser.add_argument("--before", type=Path, help="another checkout whose ./verify.sh to time beside (D)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="launcher-verify-bench-") as temp:
        target, certificate = signed_launcher(Path(args.launcher), Path(temp))
        commands = {
            "A": [str(REPO / "verify.sh"), str(target)],
            "B": ["osslsigncode", "verify", "-in", str(target), "-CAfile", str(certificate)],
            "C": ["/usr/bin/python3", "-c", FLOOR],
        }
        if args.before:
            commands["D"] = [str(args.before.resolve() / "verify.sh"), str(target)]
        times = {name: [] for name in commands}
        for round_number in range(args.rounds + 1):
            for name, command in commands.items():
                seconds = timed(command)
                if round_number:
                    times[name].append(seconds)
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"one signed launcher, {args.rounds} interleaved rounds, medians:")
    print(f"  A ./verify.sh            {median['A']:.3f} s (target <= 0.1 s)")
    print(f"  B osslsigncode verify    {median['B']:.3f} s")
    print(f"  C the libraries' imports {median['C']:.3f} s")
    if "D" in median:
        print(f"  D --before's ./verify.sh {median['D']:.3f} s")
    print(f"  A/B {median['A'] / median['B']:.2f}   A/C {median['A'] / median['C']:.2f}"
          + (f"   A/D {median['A'] / median['D']:.2f}" if "D" in median else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
