# The benchmark's awk peer: the job of a ctlsync run, written plainly, on
# control files with CR LF line ends (the benchmark's own). It reads
# control.fle, keeps the drive prefixes of the five drive-kept files' F
# records, writes the other lines to a new control.tmp, reads that back and
# writes a new control.fle with the trimmed records A to Z (but the dropped C
# record) and the 58 table rows. awk can neither sync nor rename a file, so
# one shell at the end makes both temporary files durable (sync FILE...),
# renames them over the old ones and syncs the directory: three fsyncs
# against ctlsync's four.
#
#   awk -f peer.awk        (in the directory of control.fle; no input arguments)
BEGIN {
  RS = "\r\n"; ORS = "\r\n"
  # Logical name, physical name, what comes in front: - nothing, d the drive
  # prefix, D "$DD_DIR\" when DD_DIR is set.
  rows = split("AREAFL AREAFL.FLE - BUSDET BUSFILE.FLE - CARDES CARDESC.FLE - DATEFL DATE.FLE - " \
    "MAKEIN MAKEDESC.FLE - MISSNG MISSING.FLE - MNOTES MNOTES.FLE - NEXTMT NEXTMNTH.FLE - " \
    "OCCDET OCCFILE.FLE - PANEL PANEL.FLE - PCODFL PCODLKP.FLE - QDETIN QDETSINP d " \
    "QDETOT QDETSOUT d QSAVEO QSAVEOUT d QUOOUT QUOOUT d SORTNT SORTNOTE.FLE d " \
    "SQUCAR SQUCAR.FLE - SQUPAT SQUPAT.FLE - D01012 RVC01012.DAT - D01013 RVC01013.DAT - " \
    "D01014 RVC01014.DAT - D01019 RVC01019.DAT - D01020 RVC01020.DAT - D01024 RVC01024.DAT - " \
    "D01025 RVC01025.DAT - D01026 RVC01026.DAT - D01027 RVC01027.DAT - D01030 RVC01030.DAT - " \
    "D01031 RVC01031.TXT - D01032 RVC01032.DAT - D01033 RVC01033.DAT - D01034 RVC01034.DAT - " \
    "D01035 RVC01035.DAT - D01037 RVC01037.DAT - D01038 RVC01038.DAT - D01039 RVC01039.DAT - " \
    "D01040 RVC01040.DAT - D01041 RVC01041.DAT - D01042 RVC01042.DAT - D01043 RVC01043.DAT - " \
    "D01049 RVC01049.DAT - D01050 RVC01050.DAT - D01051 RVC01051.DAT - D01052 RVC01052.DAT - " \
    "D01053 RVC01053.DAT - D01054 RVC01054.DAT - D01055 RVC01055.DAT - D00102 RVC00102.DAT D " \
    "D00130 RVC00130.DAT D D00139 RVC00139.DAT - D00142 RVC00142.DAT D D00148 RVC00148.DAT - " \
    "D00149 RVC00149.DAT - D01003 RVC01003.DAT - HELPDB KWHELPDB.DTA - KWCONV KWCONV.FLE - " \
    "KWHELP KWHELP.DTA - LETOUT D:LETTOUT.DAT -", table, " ") / 3
  for (i = 0; i < rows; ++i) {
    head[i] = sprintf("F %-6s     ", table[3 * i + 1])
    if (table[3 * i + 3] == "d") drive_kept[substr(head[i], 1, 8)] = i
  }
  data_directory = ENVIRON["DD_DIR"] != "" ? "$DD_DIR\\" : ""
  printf "Updating file names in control file ......\r\n%s\r\n",
         data_directory != "" ? "\r\n$DD_DIR being added\r\n\r\n" : ""

  scratch = ".control.tmp.peer"
  while ((getline line < "control.fle") > 0) {
    if (substr(line, 1, 1) != "F") print line > scratch
    else if (substr(line, 1, 8) in drive_kept && index(line, ":") > 0)
      drive[drive_kept[substr(line, 1, 8)]] = substr(line, 14, 2)
  }
  close(scratch)

  control = ".control.fle.peer"
  while ((getline line < scratch) > 0) {
    sub(/^ +/, "", line)
    sub(/ +$/, "", line)
    if (line ~ /^[A-Z]/ && substr(line, 1, 26) != "C          B0000 0000 0000") print line > control
  }
  for (i = 0; i < rows; ++i) {
    kind = table[3 * i + 3]
    print head[i] (kind == "d" ? drive[i] : kind == "D" ? data_directory : "") table[3 * i + 2] > control
  }
  close(control)
  exit system("sync " scratch " " control " && mv -f " scratch " control.tmp && " \
              "mv -f " control " control.fle && sync .")
}
