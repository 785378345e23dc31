let s = "ab".repeat(8000000); let keep = []; while (true) { keep = keep.push(s.split("")); }
