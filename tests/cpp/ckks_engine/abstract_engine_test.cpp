// link: ostrel_ckks_engine
// The engine interface is a table whose slot order callers depend on. This suite reads the
// interface's declaration and compares every slot, in order, with the table below: name, result
// and argument types.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/ckks/engine/ckks_engine.h"

namespace ostrel::fhe {
namespace {

// "<slot> <result> <name>(<argument types>)[ const]"; slots 0 and 1 are the destructor.
constexpr const char* kSlots = R"(
0 ~AbstractEngine()
1 ~AbstractEngine()
2 SecretKey* create_secret_key()
3 SecretKey* create_secret_key(int)
4 SecretKey* create_secret_key(const std::vector<int64_t>&)
5 SecretKey* create_secret_key(const std::vector<int64_t>&, int)
6 PublicKey* create_public_key(SecretKey*)
7 PublicKey* create_public_key(SecretKey*, int)
8 PublicKeyA* create_public_key_a()
9 PublicKeyA* create_public_key_a(int)
10 PublicKeyB* create_public_key_b(SecretKey*, PublicKeyA*)
11 PublicKeyB* create_public_key_b(SecretKey*, PublicKeyA*, int)
12 PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>&, PublicKeyA*)
13 PublicKey* create_multiparty_public_key(const std::vector<PublicKeyB*>&, PublicKeyA*, int)
14 ConjugationKey* create_conjugation_key(SecretKey*)
15 ConjugationKey* create_conjugation_key(SecretKey*, int)
16 ConjugationKey* create_individual_conjugation_key(SecretKey*, PublicKey*)
17 ConjugationKey* create_individual_conjugation_key(SecretKey*, PublicKey*, int)
18 ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>&)
19 ConjugationKey* create_multiparty_conjugation_key(const std::vector<ConjugationKey*>&, int)
20 RelinearizationKey* create_relinearization_key(SecretKey*)
21 RelinearizationKey* create_relinearization_key(SecretKey*, int)
22 RelinearizationKey* create_individual_relinearization_key(SecretKey*, PublicKey*)
23 RelinearizationKey* create_individual_relinearization_key(SecretKey*, PublicKey*, int)
24 RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>&)
25 RelinearizationKey* create_multiparty_relinearization_key(const std::vector<RelinearizationKey*>&, int)
26 FixedRotationKey* create_fixed_rotation_key(SecretKey*, int)
27 FixedRotationKey* create_fixed_rotation_key(SecretKey*, int, int)
28 FixedRotationKey* create_individual_fixed_rotation_key(SecretKey*, PublicKey*, int)
29 FixedRotationKey* create_individual_fixed_rotation_key(SecretKey*, PublicKey*, int, int)
30 FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>&)
31 FixedRotationKey* create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>&, int)
32 RotationKey* create_rotation_key(SecretKey*)
33 RotationKey* create_rotation_key(SecretKey*, int)
34 RotationKey* create_individual_rotation_key(SecretKey*, PublicKey*)
35 RotationKey* create_individual_rotation_key(SecretKey*, PublicKey*, int)
36 RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>&)
37 RotationKey* create_multiparty_rotation_key(const std::vector<RotationKey*>&, int)
38 BootstrapKey* create_bootstrap_key(SecretKey*, int, const std::string&)
39 LossyBootstrapKey* create_lossy_bootstrap_key(SecretKey*, int, const std::string&)
40 MergeBootstrapKey* create_merge_bootstrap_key(SecretKey*, int, const std::string&)
41 SmallBootstrapKey* create_small_bootstrap_key(SecretKey*)
42 MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey*)
43 MatrixMultiplicationKey* create_matrix_multiplication_key(SecretKey*, int)
44 Plaintext* encode(const std::vector<double>&)
45 Plaintext* encode(const std::vector<double>&, int)
46 Plaintext* encode(const std::vector<std::complex<double>>&)
47 Plaintext* encode(const std::vector<std::complex<double>>&, int)
48 Plaintext* encode(const double*, int)
49 Plaintext* encode(const double*, int, int)
50 Plaintext* encode(const std::complex<double>*, int)
51 Plaintext* encode(const std::complex<double>*, int, int)
52 LightPlaintext* encode_to_light_plaintext(const std::vector<double>&)
53 LightPlaintext* encode_to_light_plaintext(const std::vector<double>&, int)
54 LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>&)
55 LightPlaintext* encode_to_light_plaintext(const std::vector<std::complex<double>>&, int)
56 LightPlaintext* encode_to_light_plaintext(const double*, int)
57 LightPlaintext* encode_to_light_plaintext(const double*, int, int)
58 LightPlaintext* encode_to_light_plaintext(const std::complex<double>*, int)
59 LightPlaintext* encode_to_light_plaintext(const std::complex<double>*, int, int)
60 PlainMatrix* encode_to_plain_matrix(const double*, int, bool)
61 PlainMatrix* encode_to_plain_matrix(const double*, bool)
62 PlainMatrix* encode_to_plain_matrix(const std::complex<double>*, int, bool)
63 PlainMatrix* encode_to_plain_matrix(const std::complex<double>*, bool)
64 PlainMatrix* encode_to_plain_matrix(const std::vector<double>&, int, bool)
65 PlainMatrix* encode_to_plain_matrix(const std::vector<double>&, bool)
66 PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>&, int, bool)
67 PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>&, bool)
68 LightPlainMatrix* encode_to_light_plain_matrix(const double*, int)
69 LightPlainMatrix* encode_to_light_plain_matrix(const double*)
70 LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>*, int)
71 LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>*)
72 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>&, int)
73 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>&)
74 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>&, int)
75 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>&)
76 PlainMatrix* encode_to_plain_matrix(const double*, int, const std::vector<int>&)
77 PlainMatrix* encode_to_plain_matrix(const double*, const std::vector<int>&)
78 PlainMatrix* encode_to_plain_matrix(const std::complex<double>*, int, const std::vector<int>&)
79 PlainMatrix* encode_to_plain_matrix(const std::complex<double>*, const std::vector<int>&)
80 PlainMatrix* encode_to_plain_matrix(const std::vector<double>&, int, const std::vector<int>&)
81 PlainMatrix* encode_to_plain_matrix(const std::vector<double>&, const std::vector<int>&)
82 PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>&, int, const std::vector<int>&)
83 PlainMatrix* encode_to_plain_matrix(const std::vector<std::complex<double>>&, const std::vector<int>&)
84 LightPlainMatrix* encode_to_light_plain_matrix(const double*, int, const std::vector<int>&)
85 LightPlainMatrix* encode_to_light_plain_matrix(const double*, const std::vector<int>&)
86 LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>*, int, const std::vector<int>&)
87 LightPlainMatrix* encode_to_light_plain_matrix(const std::complex<double>*, const std::vector<int>&)
88 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>&, int, const std::vector<int>&)
89 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<double>&, const std::vector<int>&)
90 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>&, int, const std::vector<int>&)
91 LightPlainMatrix* encode_to_light_plain_matrix(const std::vector<std::complex<double>>&, const std::vector<int>&)
92 std::vector<double> decode(Plaintext*)
93 std::vector<std::complex<double>> decode_complex(Plaintext*)
94 void decode(Plaintext*, double*)
95 void decode(Plaintext*, std::complex<double>*)
96 Ciphertext* encrypt(const std::vector<double>&, PublicKey*)
97 Ciphertext* encrypt(const std::vector<double>&, PublicKey*, int)
98 Ciphertext* encrypt(const std::vector<std::complex<double>>&, PublicKey*)
99 Ciphertext* encrypt(const std::vector<std::complex<double>>&, PublicKey*, int)
100 Ciphertext* encrypt(const double*, PublicKey*, int)
101 Ciphertext* encrypt(const double*, PublicKey*, int, int)
102 Ciphertext* encrypt(const std::complex<double>*, PublicKey*, int)
103 Ciphertext* encrypt(const std::complex<double>*, PublicKey*, int, int)
104 Ciphertext* encrypt(Plaintext*, PublicKey*)
105 Ciphertext* encrypt(const std::vector<double>&, SecretKey*)
106 Ciphertext* encrypt(const std::vector<double>&, SecretKey*, int)
107 Ciphertext* encrypt(const std::vector<std::complex<double>>&, SecretKey*)
108 Ciphertext* encrypt(const std::vector<std::complex<double>>&, SecretKey*, int)
109 Ciphertext* encrypt(const double*, SecretKey*, int)
110 Ciphertext* encrypt(const double*, SecretKey*, int, int)
111 Ciphertext* encrypt(const std::complex<double>*, SecretKey*, int)
112 Ciphertext* encrypt(const std::complex<double>*, SecretKey*, int, int)
113 Ciphertext* encrypt(Plaintext*, SecretKey*)
114 std::vector<double> decrypt(Ciphertext*, SecretKey*)
115 std::vector<std::complex<double>> decrypt_complex(Ciphertext*, SecretKey*)
116 void decrypt(Ciphertext*, double*, SecretKey*)
117 void decrypt(Ciphertext*, std::complex<double>*, SecretKey*)
118 Plaintext* decrypt_to_plaintext(Ciphertext*, SecretKey*)
119 DecryptedShare* individual_decrypt(Ciphertext*, SecretKey*)
120 std::vector<double> multiparty_decrypt(Ciphertext*, const std::vector<DecryptedShare*>&)
121 std::vector<std::complex<double>> multiparty_decrypt_complex(Ciphertext*, const std::vector<DecryptedShare*>&)
122 Plaintext* multiparty_decrypt_to_plaintext(Ciphertext*, const std::vector<DecryptedShare*>&)
123 Ciphertext* add(Ciphertext*, Ciphertext*)
124 Ciphertext* add(Ciphertext*, Plaintext*)
125 Ciphertext* add(Plaintext*, Ciphertext*)
126 Ciphertext* add(Ciphertext*, LightPlaintext*)
127 Ciphertext* add(LightPlaintext*, Ciphertext*)
128 Ciphertext* add(Ciphertext*, const std::vector<double>&)
129 Ciphertext* add(const std::vector<double>&, Ciphertext*)
130 Ciphertext* add(Ciphertext*, const std::vector<std::complex<double>>&)
131 Ciphertext* add(const std::vector<std::complex<double>>&, Ciphertext*)
132 Ciphertext* add(Ciphertext*, const double*, int)
133 Ciphertext* add(const double*, Ciphertext*, int)
134 Ciphertext* add(Ciphertext*, const std::complex<double>*, int)
135 Ciphertext* add(const std::complex<double>*, Ciphertext*, int)
136 Ciphertext* add(Ciphertext*, double)
137 Ciphertext* add(double, Ciphertext*)
138 void add_inplace(Ciphertext*, Ciphertext*)
139 void add_inplace(Ciphertext*, Plaintext*)
140 void add_inplace(Plaintext*, Ciphertext*)
141 void add_inplace(Ciphertext*, LightPlaintext*)
142 void add_inplace(LightPlaintext*, Ciphertext*)
143 Ciphertext* subtract(Ciphertext*, Ciphertext*)
144 Ciphertext* subtract(Ciphertext*, Plaintext*)
145 Ciphertext* subtract(Plaintext*, Ciphertext*)
146 Ciphertext* subtract(Ciphertext*, LightPlaintext*)
147 Ciphertext* subtract(LightPlaintext*, Ciphertext*)
148 Ciphertext* subtract(Ciphertext*, const std::vector<double>&)
149 Ciphertext* subtract(const std::vector<double>&, Ciphertext*)
150 Ciphertext* subtract(Ciphertext*, const std::vector<std::complex<double>>&)
151 Ciphertext* subtract(const std::vector<std::complex<double>>&, Ciphertext*)
152 Ciphertext* subtract(Ciphertext*, const double*, int)
153 Ciphertext* subtract(const double*, Ciphertext*, int)
154 Ciphertext* subtract(Ciphertext*, const std::complex<double>*, int)
155 Ciphertext* subtract(const std::complex<double>*, Ciphertext*, int)
156 Ciphertext* subtract(Ciphertext*, double)
157 Ciphertext* subtract(double, Ciphertext*)
158 void subtract_inplace(Ciphertext*, Ciphertext*)
159 void subtract_inplace(Ciphertext*, Plaintext*)
160 void subtract_inplace(Plaintext*, Ciphertext*)
161 void subtract_inplace(Ciphertext*, LightPlaintext*)
162 void subtract_inplace(LightPlaintext*, Ciphertext*)
163 Ciphertext* multiply(Ciphertext*, Ciphertext*)
164 Ciphertext* multiply(Ciphertext*, Ciphertext*, RelinearizationKey*)
165 Ciphertext* square(Ciphertext*)
166 Ciphertext* square(Ciphertext*, RelinearizationKey*)
167 Ciphertext* multiply(Ciphertext*, Plaintext*)
168 Ciphertext* multiply(Plaintext*, Ciphertext*)
169 Ciphertext* multiply(Ciphertext*, LightPlaintext*)
170 Ciphertext* multiply(LightPlaintext*, Ciphertext*)
171 Ciphertext* multiply(Ciphertext*, const std::vector<double>&)
172 Ciphertext* multiply(const std::vector<double>&, Ciphertext*)
173 Ciphertext* multiply(Ciphertext*, const std::vector<std::complex<double>>&)
174 Ciphertext* multiply(const std::vector<std::complex<double>>&, Ciphertext*)
175 Ciphertext* multiply(Ciphertext*, const double*, int)
176 Ciphertext* multiply(const double*, Ciphertext*, int)
177 Ciphertext* multiply(Ciphertext*, const std::complex<double>*, int)
178 Ciphertext* multiply(const std::complex<double>*, Ciphertext*, int)
179 Ciphertext* multiply(Ciphertext*, double)
180 Ciphertext* multiply(double, Ciphertext*)
181 Ciphertext* multiply(Ciphertext*, int64_t)
182 Ciphertext* multiply(int64_t, Ciphertext*)
183 Ciphertext* multiply_imaginary_integer(Ciphertext*, int64_t)
184 Ciphertext* multiply_imaginary_integer(int64_t, Ciphertext*)
185 Ciphertext* multiply_matrix(const double*, Ciphertext*, RotationKey*)
186 Ciphertext* multiply_matrix(const std::complex<double>*, Ciphertext*, RotationKey*)
187 Ciphertext* multiply_matrix(const std::vector<double>&, Ciphertext*, RotationKey*)
188 Ciphertext* multiply_matrix(const std::vector<std::complex<double>>&, Ciphertext*, RotationKey*)
189 Ciphertext* multiply_matrix(PlainMatrix*, Ciphertext*, MatrixMultiplicationKey*)
190 Ciphertext* multiply_matrix(LightPlainMatrix*, Ciphertext*, MatrixMultiplicationKey*)
191 Ciphertext* relinearize(Ciphertext*, RelinearizationKey*)
192 UnitPlaintext* conjugate(UnitPlaintext*)
193 UnitCiphertext* conjugate(UnitCiphertext*, ConjugationKey*)
194 Plaintext* conjugate(Plaintext*)
195 Ciphertext* conjugate(Ciphertext*, ConjugationKey*)
196 Plaintext* rotate(Plaintext*, int)
197 Ciphertext* rotate(Ciphertext*, FixedRotationKey*)
198 Ciphertext* rotate(Ciphertext*, RotationKey*, int)
199 Ciphertext* rotate(Ciphertext*, BootstrapKey*, int)
200 Ciphertext* rotate(Ciphertext*, LossyBootstrapKey*, int)
201 Ciphertext* rotate(Ciphertext*, MergeBootstrapKey*, int)
202 std::vector<Ciphertext*> rotate_batch(Ciphertext*, const std::vector<FixedRotationKey*>&)
203 std::vector<Ciphertext*> rotate_batch(Ciphertext*, RotationKey*, const std::vector<int>&)
204 Plaintext* ntt(Plaintext*)
205 Ciphertext* ntt(Ciphertext*)
206 Plaintext* intt(Plaintext*)
207 Ciphertext* intt(Ciphertext*)
208 Plaintext* rescale(Plaintext*)
209 Ciphertext* rescale(Ciphertext*)
210 Plaintext* level_down(Plaintext*, int)
211 Ciphertext* level_down(Ciphertext*, int)
212 PlainMatrix* level_down(PlainMatrix*, int)
213 LightPlaintext* change_level(LightPlaintext*, int)
214 LightPlainMatrix* change_level(LightPlainMatrix*, int)
215 Ciphertext* negate(Ciphertext*)
216 Plaintext* clone(Plaintext*)
217 Ciphertext* clone(Ciphertext*)
218 Ciphertext* bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
219 Ciphertext* bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*)
220 Ciphertext* lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
221 Ciphertext* lossy_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*)
222 std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
223 std::pair<Ciphertext*, Ciphertext*> lossy_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*)
224 Ciphertext* sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
225 Ciphertext* sign_bootstrap(Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*)
226 std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
227 std::pair<Ciphertext*, Ciphertext*> sign_merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, LossyBootstrapKey*)
228 std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, RotationKey*, SmallBootstrapKey*, int)
229 std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, MergeBootstrapKey*)
230 std::pair<Ciphertext*, Ciphertext*> merge_bootstrap(Ciphertext*, Ciphertext*, RelinearizationKey*, ConjugationKey*, BootstrapKey*)
231 Ciphertext* mod_raise(Ciphertext*, SmallBootstrapKey*)
232 Ciphertext* mod_raise(Ciphertext*, BootstrapKey*)
233 Ciphertext* mod_raise(Ciphertext*, LossyBootstrapKey*)
234 Ciphertext* mod_raise(Ciphertext*, MergeBootstrapKey*)
235 std::vector<Ciphertext*> make_power_basis(Ciphertext*, int, RelinearizationKey*)
236 std::vector<Ciphertext*> make_chebyshev_basis(Ciphertext*, int, RelinearizationKey*)
237 Ciphertext* weighted_sum(const std::vector<Ciphertext*>&, const std::vector<int64_t>&)
238 Ciphertext* weighted_sum(const std::vector<Ciphertext*>&, const std::vector<double>&)
239 Ciphertext* evaluate_polynomial(Ciphertext*, const std::vector<int64_t>&, RelinearizationKey*)
240 Ciphertext* evaluate_polynomial(Ciphertext*, const std::vector<double>&, RelinearizationKey*)
241 Ciphertext* evaluate_chebyshev_polynomial(Ciphertext*, const std::vector<int64_t>&, RelinearizationKey*)
242 Ciphertext* evaluate_chebyshev_polynomial(Ciphertext*, const std::vector<double>&, RelinearizationKey*)
243 Ciphertext* sum(Ciphertext*, RotationKey*)
244 Ciphertext* sum_units(Ciphertext*)
245 Ciphertext* sum_all(Ciphertext*, RotationKey*)
246 Ciphertext* vstack(const std::vector<Ciphertext*>&)
247 SecretKey* read_secret_key(const std::filesystem::path&)
248 SecretKey* deserialize_secret_key(std::span<const std::byte>)
249 void write_secret_key(SecretKey*, const std::filesystem::path&)
250 void serialize_secret_key(SecretKey*, std::span<std::byte>)
251 PublicKey* read_public_key(const std::filesystem::path&)
252 PublicKey* deserialize_public_key(std::span<const std::byte>)
253 void write_public_key(PublicKey*, const std::filesystem::path&)
254 void serialize_public_key(PublicKey*, std::span<std::byte>)
255 PublicKeyA* read_public_key_a(const std::filesystem::path&)
256 PublicKeyA* deserialize_public_key_a(std::span<const std::byte>)
257 void write_public_key_a(PublicKeyA*, const std::filesystem::path&)
258 void serialize_public_key_a(PublicKeyA*, std::span<std::byte>)
259 PublicKeyB* read_public_key_b(const std::filesystem::path&)
260 PublicKeyB* deserialize_public_key_b(std::span<const std::byte>)
261 void write_public_key_b(PublicKeyB*, const std::filesystem::path&)
262 void serialize_public_key_b(PublicKeyB*, std::span<std::byte>)
263 ConjugationKey* read_conjugation_key(const std::filesystem::path&)
264 ConjugationKey* deserialize_conjugation_key(std::span<const std::byte>)
265 void write_conjugation_key(ConjugationKey*, const std::filesystem::path&)
266 void serialize_conjugation_key(ConjugationKey*, std::span<std::byte>)
267 FixedRotationKey* read_fixed_rotation_key(const std::filesystem::path&)
268 FixedRotationKey* deserialize_fixed_rotation_key(std::span<const std::byte>)
269 void write_fixed_rotation_key(FixedRotationKey*, const std::filesystem::path&)
270 void serialize_fixed_rotation_key(FixedRotationKey*, std::span<std::byte>)
271 RotationKey* read_rotation_key(const std::filesystem::path&)
272 RotationKey* deserialize_rotation_key(std::span<const std::byte>)
273 void write_rotation_key(RotationKey*, const std::filesystem::path&)
274 void serialize_rotation_key(RotationKey*, std::span<std::byte>)
275 RelinearizationKey* read_relinearization_key(const std::filesystem::path&)
276 RelinearizationKey* deserialize_relinearization_key(std::span<const std::byte>)
277 void write_relinearization_key(RelinearizationKey*, const std::filesystem::path&)
278 void serialize_relinearization_key(RelinearizationKey*, std::span<std::byte>)
279 SmallBootstrapKey* read_small_bootstrap_key(const std::filesystem::path&)
280 SmallBootstrapKey* deserialize_small_bootstrap_key(std::span<const std::byte>)
281 void write_small_bootstrap_key(SmallBootstrapKey*, const std::filesystem::path&)
282 void serialize_small_bootstrap_key(SmallBootstrapKey*, std::span<std::byte>)
283 BootstrapKey* read_bootstrap_key(const std::filesystem::path&)
284 BootstrapKey* deserialize_bootstrap_key(std::span<const std::byte>)
285 void write_bootstrap_key(BootstrapKey*, const std::filesystem::path&)
286 void serialize_bootstrap_key(BootstrapKey*, std::span<std::byte>)
287 LossyBootstrapKey* read_lossy_bootstrap_key(const std::filesystem::path&)
288 LossyBootstrapKey* deserialize_lossy_bootstrap_key(std::span<const std::byte>)
289 void write_lossy_bootstrap_key(LossyBootstrapKey*, const std::filesystem::path&)
290 void serialize_lossy_bootstrap_key(LossyBootstrapKey*, std::span<std::byte>)
291 MergeBootstrapKey* read_merge_bootstrap_key(const std::filesystem::path&)
292 MergeBootstrapKey* deserialize_merge_bootstrap_key(std::span<const std::byte>)
293 void write_merge_bootstrap_key(MergeBootstrapKey*, const std::filesystem::path&)
294 void serialize_merge_bootstrap_key(MergeBootstrapKey*, std::span<std::byte>)
295 MatrixMultiplicationKey* read_matrix_multiplication_key(const std::filesystem::path&)
296 MatrixMultiplicationKey* deserialize_matrix_multiplication_key(std::span<const std::byte>)
297 void write_matrix_multiplication_key(MatrixMultiplicationKey*, const std::filesystem::path&)
298 void serialize_matrix_multiplication_key(MatrixMultiplicationKey*, std::span<std::byte>)
299 Plaintext* read_plaintext(const std::filesystem::path&)
300 Plaintext* deserialize_plaintext(std::span<const std::byte>)
301 void write_plaintext(Plaintext*, const std::filesystem::path&)
302 void serialize_plaintext(Plaintext*, std::span<std::byte>)
303 LightPlaintext* read_light_plaintext(const std::filesystem::path&)
304 LightPlaintext* deserialize_light_plaintext(std::span<const std::byte>)
305 void write_light_plaintext(LightPlaintext*, const std::filesystem::path&)
306 void serialize_light_plaintext(LightPlaintext*, std::span<std::byte>)
307 Ciphertext* read_ciphertext(const std::filesystem::path&)
308 Ciphertext* deserialize_ciphertext(std::span<const std::byte>)
309 void write_ciphertext(Ciphertext*, const std::filesystem::path&)
310 void serialize_ciphertext(Ciphertext*, std::span<std::byte>)
311 DecryptedShare* read_decrypted_share(const std::filesystem::path&)
312 DecryptedShare* deserialize_decrypted_share(std::span<const std::byte>)
313 void write_decrypted_share(DecryptedShare*, const std::filesystem::path&)
314 void serialize_decrypted_share(DecryptedShare*, std::span<std::byte>)
315 PlainMatrix* read_plain_matrix(const std::filesystem::path&)
316 PlainMatrix* deserialize_plain_matrix(std::span<const std::byte>)
317 void write_plain_matrix(PlainMatrix*, const std::filesystem::path&)
318 void serialize_plain_matrix(PlainMatrix*, std::span<std::byte>)
319 LightPlainMatrix* read_light_plain_matrix(const std::filesystem::path&)
320 LightPlainMatrix* deserialize_light_plain_matrix(std::span<const std::byte>)
321 void write_light_plain_matrix(LightPlainMatrix*, const std::filesystem::path&)
322 void serialize_light_plain_matrix(LightPlainMatrix*, std::span<std::byte>)
323 std::optional<CKKSConfig> config() const
324 int slot_count() const
325 int max_level() const
326 int device_id() const
327 void to_cpu(CudaData*)
328 void to_cuda(CudaData*)
329 void to_cpu(CudaData*, std::shared_ptr<CudaDevice>)
330 void to_cuda(CudaData*, std::shared_ptr<CudaDevice>)
331 void sync()
332 std::string mode() const
)";

std::string strip_comments(const std::string& text) {
    std::string out;
    // The index is also advanced inside the body. Each comment branch leaves it on the last
    // character to drop, and the loop's own increment steps over that one.
    for (size_t i = 0; i < text.size(); ++i) {
        // The skip stops on the newline and the loop increment then passes it, so a line comment
        // goes together with its line end: "a; // x", newline, "b;" becomes "a; b;".
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (text.compare(i, 2, "/*") == 0) {
            // The search yields the position of the closing star. The increment further down moves
            // to the slash, and the loop increment moves beyond it.
            i = text.find("*/", i);
            // A block comment that is never closed swallows the rest of the text; what was
            // collected before it is still returned.
            if (i == std::string::npos) break;
            ++i;
        } else {
            // Everything else is kept as it is, including newlines, which declared_slots needs to
            // find the end of the class.
            out += text[i];
        }
    }
    return out;
}

// The cast matters because std::isalnum is undefined for negative values other than EOF, and a
// plain char may be negative. The underscore is added since it belongs to identifiers such as
// create_secret_key.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Runs of white space as one blank, none at the ends.
std::string single_blanks(const std::string& text) {
    std::string words;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A blank is written only after a character that is not itself a blank. This collapses
            // runs and also drops leading white space, because the result is still empty then.
            // Newlines count as white space, so a declaration wrapped over several lines ends up
            // on one.
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words += c;
        }
    }
    // Runs are already collapsed, so at most one blank can be left at the end and a single pop is
    // enough.
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

// One blank between words, none elsewhere.
std::string compact(const std::string& text) {
    // Collapsing first means that each blank has a non-blank character on either side, so looking
    // at the direct neighbours decides whether it separates two words.
    const std::string words = single_blanks(text);
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == ' ') {
            // The blank in "const double" stands between two word characters and stays, or the
            // words would merge. The one in "SecretKey* create" follows a star and goes, giving
            // "SecretKey*create". Spacing around stars, commas and angle brackets therefore cannot
            // cause a mismatch.
            const bool between_words = i > 0 && i + 1 < words.size() && is_word(words[i - 1]) && is_word(words[i + 1]);
            if (!between_words) continue;
        }
        out += words[i];
    }
    return out;
}

// A declaration with its parameter names removed: "R name(T1 a, T2 b) const" -> "R name(T1,T2)const".
std::string signature(const std::string& declaration) {
    // The first opening parenthesis is taken as the start of the parameter list. The declaration
    // must contain one, and the result type must not have parentheses of its own.
    const size_t open = declaration.find('(');
    size_t close = open;
    // Finds the parenthesis that closes the list by counting nesting. For a parameter such as
    // std::function<void(int)> the inner closing one brings the depth from 2 to 1, and the walk
    // goes on to the outer one.
    for (int depth = 0; close < declaration.size(); ++close) {
        if (declaration[close] == '(') ++depth;
        // The depth is lowered only when the character is a closing parenthesis, because the right
        // side of the && is not evaluated otherwise.
        if (declaration[close] == ')' && --depth == 0) break;
    }
    std::vector<std::string> params;
    std::string current;
    int depth = 0;
    // Splits the text between the parentheses at its top-level commas. This depth is separate from
    // the one above, which ended with its loop, and starts at 0 since the outer parentheses are
    // left out of the range.
    for (size_t i = open + 1; i < close; ++i) {
        const char c = declaration[i];
        // Angle brackets nest like parentheses here, so the comma in a parameter of type
        // std::pair<A, B> does not split it in two.
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        // A comma at depth 0 ends a parameter. The comma itself is not stored, and the blank after
        // it is removed later by single_blanks.
        if (c == ',' && depth == 0) {
            params.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last parameter has no comma after it and is added here. An empty list, or one holding
    // only white space, adds nothing, so "sync()" gets no parameter instead of one empty one.
    if (compact(current) != "") params.push_back(current);
    // The part before the list holds both result type and name, so a changed result type shows up
    // as a mismatch just as a changed name does.
    std::string out = compact(declaration.substr(0, open)) + "(";
    for (size_t k = 0; k < params.size(); ++k) {
        // Blanks are normalised but not yet removed, because the last blank is what separates a
        // type from a parameter name. After compact, "SecretKey* key" would have no blank left to
        // split at.
        std::string p = single_blanks(params[k]);
        const size_t blank = p.rfind(' ');
        // A trailing word after a complete type is the parameter's name.
        if (blank != std::string::npos && blank + 1 < p.size()) {
            bool name = true;
            // The tail counts as a name only if it consists of word characters. In "const double*"
            // the tail is "double*", whose star marks it as part of the type, so the unnamed
            // parameters of the table keep their full type. In the header the star or ampersand
            // has to stand next to the type, as in "double* values", for the name to be
            // recognised.
            for (size_t i = blank + 1; i < p.size(); ++i) name = name && is_word(p[i]);
            // When only "const" or "unsigned" comes before the last word, that word is the type
            // itself: "const double" stays whole. "int level" is cut to "int", and "const
            // std::vector<double>& values" to "const std::vector<double>&".
            if (name && p.substr(0, blank) != "const" && p.substr(0, blank) != "unsigned") p = p.substr(0, blank);
        }
        if (k > 0) out += ",";
        // Compacting comes last, after the name is gone, and the separator is a bare comma. The
        // header and the table thus reach the same spelling whatever their spacing.
        out += compact(p);
    }
    // What follows the list is kept, so a const method differs from a non-const one: "int
    // slot_count() const" becomes "int slot_count()const". If nothing follows, the substring
    // starts at the end of the text and is empty.
    return out + ")" + compact(declaration.substr(close + 1));
}

// Reads the interface header from the source tree and returns one signature for each virtual table
// slot, in declaration order. It works on text because the order of virtual functions cannot be
// queried from C++ itself. The result depends on the header's layout: the class opening, the
// closing brace at the start of a line and the word virtual on each declaration.
std::vector<std::string> declared_slots() {
    std::string path = __FILE__;
    // The root is whatever precedes the last "/tests/cpp/" in this source's compile-time path, so
    // "/x/tests/cpp/ckks_engine/..." leads to "/x/src/ostrel/ckks/engine/abstract_engine.h". The
    // path must contain that part, and the tree must still be there when the test runs.
    path = path.substr(0, path.rfind("/tests/cpp/")) + "/src/ostrel/ckks/engine/abstract_engine.h";
    std::ifstream file(path);
    // This is an EXPECT because a fatal GoogleTest assertion can be used only in functions
    // returning void. With an unreadable header the class is not found below, and the substring
    // call then throws std::out_of_range, which also fails the test.
    EXPECT_TRUE(file.good()) << path;
    std::stringstream content;
    content << file.rdbuf();
    // Comments go first, so that the word virtual or a semicolon in prose is not mistaken for part
    // of a declaration.
    std::string text = strip_comments(content.str());
    // The search text includes the brace directly after the name, so it matches the definition and
    // not a forward declaration. It also means the class has no base list; inherited virtual
    // functions would otherwise take slots ahead of the ones read here.
    text = text.substr(text.find("class AbstractEngine {"));
    // The class ends at the first closing brace and semicolon at the start of a line. An indented
    // "};" of a nested type does not match, and virtual functions of later classes stay out of the
    // list.
    text = text.substr(0, text.find("\n};"));
    std::vector<std::string> slots;
    size_t at = 0;
    // Only declarations that carry the keyword are collected; ordinary members take no slot and
    // are passed over.
    while ((at = text.find("virtual ", at)) != std::string::npos) {
        // A declaration runs up to its semicolon. The 8 used below is the length of "virtual "
        // with its blank, so the text starts at the result type or at the tilde of the destructor.
        const size_t end = text.find(';', at);
        std::string declaration = text.substr(at + 8, end - at - 8);
        // The table lists neither pure specifiers nor defaulted definitions, so they are cut off
        // here. "int slot_count() const = 0" must end at const, or the signature would finish in
        // "const=0" and match no row.
        for (const char* suffix : {"= 0", "= default"}) {
            // Searching from the back finds the specifier at the end of the declaration. If it is
            // absent the text stays as it is, so the two suffixes can be tried one after the
            // other.
            const size_t s = declaration.rfind(suffix);
            if (s != std::string::npos) declaration = declaration.substr(0, s);
        }
        const std::string sig = signature(declaration);
        slots.push_back(sig);
        // One destructor declaration fills two slots, so its signature is added twice. Without the
        // second entry every later function would sit one position lower than its number in the
        // table.
        if (sig.starts_with("~")) slots.push_back(sig);  // complete and deleting destructor
        // The search goes on from the semicolon. If none was found the position is npos, the next
        // search fails and the loop ends.
        at = end;
    }
    return slots;
}

// Turns the table and the header into lists of signatures through the same function and compares
// them position by position. Adding, removing, moving or retyping a virtual function therefore
// fails until the table is changed to match, which makes a change of slot order a deliberate act.
TEST(EngineInterface, SlotsInTheirFixedOrder) {
    std::vector<std::string> expected;
    std::istringstream lines(kSlots);
    std::string line;
    while (std::getline(lines, line)) {
        // The raw string starts with a line break right after its opening parenthesis, so the
        // first line read is empty and must not count as a slot.
        if (line.empty()) continue;
        const size_t blank = line.find(' ');
        // The written number must equal the count of rows read so far: the row for slot 2 is met
        // when two signatures are stored. A row inserted or dropped without renumbering is
        // reported from there on, together with its text.
        EXPECT_EQ(std::stoi(line.substr(0, blank)), static_cast<int>(expected.size())) << line;
        // Everything after the first blank is the declaration. Passing it through signature gives,
        // for example, "PublicKey*create_public_key(SecretKey*,int)" for slot 7, the same form
        // that a header line with named parameters yields.
        expected.push_back(signature(line.substr(blank + 1)));
    }
    // Slots 0 to 332 make 333 entries: two for the destructor and 331 for the other functions. A
    // new function needs a row in the table as well as a new count here.
    ASSERT_EQ(expected.size(), 333u);
    const std::vector<std::string> declared = declared_slots();
    // The sizes are asserted before the loop because it indexes both lists with one counter; a
    // shorter declared list would be read past its end.
    ASSERT_EQ(declared.size(), expected.size());
    // A mismatch does not stop the loop, so all differing slots are listed. Two neighbouring
    // functions with different signatures that swap places give exactly two failures, which shows
    // what moved.
    for (size_t slot = 0; slot < expected.size(); ++slot) EXPECT_EQ(declared[slot], expected[slot]) << "slot " << slot;
}

// The facade implements every slot: it is a complete class.
static_assert(!std::is_abstract_v<CKKSEngine>);
// A virtual destructor makes it well defined to delete an engine through an AbstractEngine
// pointer. It is also what puts the destructor into the table, so slots 0 and 1 depend on it.
static_assert(std::has_virtual_destructor_v<AbstractEngine>);

}  // namespace
}  // namespace ostrel::fhe
