#!/usr/bin/python3
# The benchmark's Python peer: the job of a ctlsync run, written plainly, on
# control files with CR LF line ends (the benchmark's own). It reads
# control.fle, keeps the drive prefixes of the five drive-kept files' F
# records, writes the other lines to control.tmp, reads that back and writes
# control.fle anew with the trimmed records A to Z (but the dropped C record)
# and the 58 table rows. Each file is written to a temporary file, made
# durable and renamed over the old one, and the directory is synced after.
import os

# Logical name, physical name, what comes in front: - nothing, d the drive
# prefix, D "$DD_DIR\" when DD_DIR is set.
TABLE = """AREAFL AREAFL.FLE - BUSDET BUSFILE.FLE - CARDES CARDESC.FLE - DATEFL DATE.FLE -
MAKEIN MAKEDESC.FLE - MISSNG MISSING.FLE - MNOTES MNOTES.FLE - NEXTMT NEXTMNTH.FLE -
OCCDET OCCFILE.FLE - PANEL PANEL.FLE - PCODFL PCODLKP.FLE - QDETIN QDETSINP d
QDETOT QDETSOUT d QSAVEO QSAVEOUT d QUOOUT QUOOUT d SORTNT SORTNOTE.FLE d
SQUCAR SQUCAR.FLE - SQUPAT SQUPAT.FLE - D01012 RVC01012.DAT - D01013 RVC01013.DAT -
D01014 RVC01014.DAT - D01019 RVC01019.DAT - D01020 RVC01020.DAT - D01024 RVC01024.DAT -
D01025 RVC01025.DAT - D01026 RVC01026.DAT - D01027 RVC01027.DAT - D01030 RVC01030.DAT -
D01031 RVC01031.TXT - D01032 RVC01032.DAT - D01033 RVC01033.DAT - D01034 RVC01034.DAT -
D01035 RVC01035.DAT - D01037 RVC01037.DAT - D01038 RVC01038.DAT - D01039 RVC01039.DAT -
D01040 RVC01040.DAT - D01041 RVC01041.DAT - D01042 RVC01042.DAT - D01043 RVC01043.DAT -
D01049 RVC01049.DAT - D01050 RVC01050.DAT - D01051 RVC01051.DAT - D01052 RVC01052.DAT -
D01053 RVC01053.DAT - D01054 RVC01054.DAT - D01055 RVC01055.DAT - D00102 RVC00102.DAT D
D00130 RVC00130.DAT D D00139 RVC00139.DAT - D00142 RVC00142.DAT D D00148 RVC00148.DAT -
D00149 RVC00149.DAT - D01003 RVC01003.DAT - HELPDB KWHELPDB.DTA - KWCONV KWCONV.FLE -
KWHELP KWHELP.DTA - LETOUT D:LETTOUT.DAT -""".split()
ROWS = [TABLE[i:i + 3] for i in range(0, len(TABLE), 3)]


def head(name):
    return b"F " + name.encode().ljust(6) + b"     "


def replace(name, lines):
    temporary = "." + name + ".peer"
    with open(temporary, "wb") as out:
        out.write(b"".join(line + b"\r\n" for line in lines))
        out.flush()
        os.fsync(out.fileno())
    os.rename(temporary, name)
    directory = os.open(".", os.O_RDONLY)
    os.fsync(directory)
    os.close(directory)


def lines_of(name):
    with open(name, "rb") as file:
        return file.read().split(b"\r\n")[:-1]


data_directory = b"$DD_DIR\\" if os.environ.get("DD_DIR") else b""
start = "Updating file names in control file ......\r\n"
if data_directory:
    start += "\r\n$DD_DIR being added\r\n\r\n"
print(start, end="\r\n", flush=True)
drive_heads = {head(name)[:8]: name for name, _, kind in ROWS if kind == "d"}
drives = {}
kept = []
for line in lines_of("control.fle"):
    if not line.startswith(b"F"):
        kept.append(line)
    elif line[:8] in drive_heads and b":" in line:
        drives[drive_heads[line[:8]]] = line[13:15]
replace("control.tmp", kept)

records = []
for line in lines_of("control.tmp"):
    line = line.strip(b" ")
    if line[:1].isupper() and not line.startswith(b"C          B0000 0000 0000"):
        records.append(line)
for name, physical, kind in ROWS:
    prefix = drives.get(name, b"") if kind == "d" else data_directory if kind == "D" else b""
    records.append(head(name) + prefix + physical.encode())
replace("control.fle", records)
