// 200,000 functions kept, each over its round's variable, then called.
let fs = [];
for (let i = 0; i < 200000; i++) {
  fs = fs.push(() => i);
}
let s = 0;
for (const f of fs) {
  s = s + f();
}
print(s);
