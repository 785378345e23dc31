let s = "z".repeat(16777000); let n = 0; while (true) { let t = s + "!"; n++; }
