// As keep-arrow.js, each function also named in its round's scope (a cycle per round).
let fs = [];
for (let i = 0; i < 200000; i++) {
  const f = () => i;
  fs = fs.push(f);
}
let s = 0;
for (const f of fs) {
  s = s + f();
}
print(s);
