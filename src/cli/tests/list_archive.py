"""Prints the regular files of a tar (any compression) or zip archive as
Python reads them, one line each: name, SHA-256 of the contents and 1 when
any execute bit is set."""
import hashlib
import sys
import tarfile
import zipfile

path = sys.argv[1]
if zipfile.is_zipfile(path):
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.is_dir():
                continue
            data = archive.read(info)
            executable = 1 if (info.external_attr >> 16) & 0o111 else 0
            print(f"{info.filename}\t{hashlib.sha256(data).hexdigest()}\t{executable}")
else:
    with tarfile.open(path) as archive:
        for member in archive:
            if not member.isreg():
                continue
            data = archive.extractfile(member).read()
            executable = 1 if member.mode & 0o111 else 0
            print(f"{member.name}\t{hashlib.sha256(data).hexdigest()}\t{executable}")
