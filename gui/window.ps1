
# T31 window script: the main window and the payment dialog of the graphical face.
#
# The program runs this script in Windows PowerShell 5.1 with -STA, behind the catalogue
# ($script:catalog) and the translation functions (T, Translate-Message, Resolve-Language,
# Initialize-Language, Fill-LanguageChooser, Select-Language, Apply-Language). The window never
# talks to the service: it starts worker processes of the executable named by T31_GUI_EXE, writes
# the password as their first input line and collects their output in the Forms timer.
# Keep to what Windows PowerShell 5.1 accepts: no ??, no ternary, no -AsHashtable, no -Parallel.
#
# The file begins with a UTF-8 byte-order mark (Windows PowerShell reads it as UTF-8 on its own);
# the program leaves the mark out when it puts the script behind the other two texts.
#
# Layout: constants and functions first, then the line
#     if ($T31WindowLogicOnly) { return }
# and then the start-up, which loads Windows Forms and shows the window. No function touches a
# Forms type before it is called, so a test sets $T31WindowLogicOnly = $true, dot-sources this file
# and drives the logic with stand-in controls, workers, T and Translate-Message, without Forms.

$script:T31ClientVersion = '1.7.0'
# The service's web site: the server box's first value and the base of the update and register links.
$script:T31SiteUrl = 'https://www.t31vpn.example'
$script:T31AccountTag = 'T31_ACCOUNT '
# Fragments of the workers' lines that mean the account may no longer connect.
$script:T31StopFragments = @('流量额度已用完', '账号已到期', '账号或会话已到期', '账号已停用', '账号设置已更新')
$script:T31LogLimit = 16000
$script:T31Never = [datetime]::MaxValue
$script:T31RetryDelay = [timespan]::FromSeconds(30)
$script:T31PaymentTimeout = [timespan]::FromSeconds(50)
$script:T31Utf8 = New-Object System.Text.UTF8Encoding($false)
$script:T31ButtonColors = @{
    '登录' = '#BE123C'; '连接' = '#BE123C'; '连接 VPN' = '#BE123C'
    'USDT 充值' = '#15803D'; '创建锁价订单' = '#15803D'
    '断开' = '#B45309'; '断开连接' = '#B45309'; '退出登录' = '#B45309'
    '复制地址' = '#475569'; '关闭' = '#475569'
}
$script:T31DefaultButtonColor = '#1D4ED8'

# ---------------------------------------------------------------------------------------------
# Small helpers

# The message of a caught error; a .NET call's exception arrives wrapped ("Exception calling ..."),
# and the call's own message is the one worth showing.
function Get-T31ErrorText {
    param($ErrorRecord)
    $failure = $ErrorRecord
    if ($failure -is [System.Management.Automation.ErrorRecord]) { $failure = $failure.Exception }
    while ($failure -is [System.Management.Automation.MethodInvocationException] -and $null -ne $failure.InnerException) {
        $failure = $failure.InnerException
    }
    return [string]$failure.Message
}

# True when $Object is a parsed JSON object that has a member $Name (whatever its value).
function Test-T31Member {
    param($Object, [string]$Name)
    if ($null -eq $Object -or $Object -is [string] -or $Object -is [System.ValueType] -or $Object -is [array]) { return $false }
    return $null -ne $Object.PSObject.Properties[$Name]
}

# One worker output line parsed as JSON; an empty line is no JSON either.
function ConvertFrom-T31JsonLine {
    param([string]$Line)
    if ([string]::IsNullOrWhiteSpace($Line)) { throw 'Empty line: no JSON value.' }
    return (ConvertFrom-Json -InputObject $Line -ErrorAction Stop)
}

# A JSON object as an ordered, case-sensitive map of member name to text. Used for the files this
# window owns: ConvertFrom-Json would refuse names that differ only in case and, in PowerShell 7,
# turn texts that look like dates into dates. Throws when the text is not a JSON object.
function ConvertFrom-T31JsonTexts {
    param([string]$Text)
    $map = New-Object System.Collections.Specialized.OrderedDictionary ([System.StringComparer]::Ordinal)
    if ($PSVersionTable.PSVersion.Major -ge 6) {
        $doc = [System.Text.Json.JsonDocument]::Parse($Text)
        try {
            if ($doc.RootElement.ValueKind -ne [System.Text.Json.JsonValueKind]::Object) { throw 'The JSON value is not an object.' }
            foreach ($member in $doc.RootElement.EnumerateObject()) {
                switch ($member.Value.ValueKind) {
                    'String' { $map[$member.Name] = $member.Value.GetString() }
                    'Null' { $map[$member.Name] = $null }
                    default { $map[$member.Name] = $member.Value.GetRawText() }
                }
            }
        } finally {
            $doc.Dispose()
        }
    } else {
        Add-Type -AssemblyName System.Web.Extensions
        $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
        $value = $serializer.DeserializeObject($Text)
        if ($value -isnot [System.Collections.Generic.IDictionary[string, object]]) { throw 'The JSON value is not an object.' }
        foreach ($name in $value.Keys) {
            $item = $value[$name]
            if ($null -eq $item) { $map[$name] = $null } else { $map[$name] = [string]$item }
        }
    }
    return , $map
}

# A text as a JSON string literal, quotes included.
function ConvertTo-T31JsonText {
    param([string]$Value)
    return (ConvertTo-Json -InputObject $Value -Compress)
}

# The culture of the current language: numbers and times in the window follow it, always in the
# Gregorian calendar (the service's dates are Gregorian; Arabic would otherwise write Hijri dates).
function Get-T31Culture {
    param([string]$Language = $script:language)
    try {
        $culture = New-Object System.Globalization.CultureInfo ([string]$Language)
    } catch {
        return [System.Globalization.CultureInfo]::InvariantCulture
    }
    if ($culture.DateTimeFormat.Calendar -isnot [System.Globalization.GregorianCalendar]) {
        $gregorian = @($culture.OptionalCalendars | Where-Object { $_ -is [System.Globalization.GregorianCalendar] })
        try {
            if ($gregorian.Count -gt 0) {
                $culture.DateTimeFormat.Calendar = $gregorian[0]
            } else {
                $culture.DateTimeFormat = [System.Globalization.CultureInfo]::InvariantCulture.DateTimeFormat.Clone()
            }
        } catch {
            $culture.DateTimeFormat = [System.Globalization.CultureInfo]::InvariantCulture.DateTimeFormat.Clone()
        }
    }
    return $culture
}

# An amount as the service writes it ("30.000002", 20) in the culture's way, with its decimals as
# given and no grouping, like the window's other figures; a text that is no number stays as it is.
function Format-T31Amount {
    param($Value, [System.Globalization.CultureInfo]$Culture)
    $text = [string]$Value
    $number = [decimal]0
    $styles = [System.Globalization.NumberStyles]::AllowLeadingSign -bor [System.Globalization.NumberStyles]::AllowDecimalPoint
    if (-not [decimal]::TryParse($text, $styles, [System.Globalization.CultureInfo]::InvariantCulture, [ref]$number)) { return $text }
    return $number.ToString($Culture)
}

# A date and time from a worker line (a text, or a date that PowerShell 7 already parsed) as local
# time in the culture's default form; a text that is no date comes back unchanged.
function Format-T31LocalTime {
    param($Value, [System.Globalization.CultureInfo]$Culture)
    if ($null -eq $Value) { return '' }
    if ($Value -is [datetime]) {
        $local = $Value
        if ($Value.Kind -eq [System.DateTimeKind]::Utc) { $local = $Value.ToLocalTime() }
        return $local.ToString('G', $Culture)
    }
    $text = [string]$Value
    $parsed = [System.DateTimeOffset]::MinValue
    if ([System.DateTimeOffset]::TryParse($text, [System.Globalization.CultureInfo]::InvariantCulture, [System.Globalization.DateTimeStyles]::None, [ref]$parsed)) {
        return $parsed.LocalDateTime.ToString('G', $Culture)
    }
    return $text
}

# ---------------------------------------------------------------------------------------------
# Files of the state folder

# The server box's first value: the web site, replaced by "server_url" of each configuration file
# that exists, in order (the state folder's last, so it wins). A file that cannot be read or is
# not a JSON object is skipped; one without "server_url" leaves the value empty.
function Get-T31ServerValue {
    param([string]$Default, [string[]]$ConfigPaths)
    $value = $Default
    foreach ($path in $ConfigPaths) {
        if (-not [System.IO.File]::Exists($path)) { continue }
        try {
            $config = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($path)) -ErrorAction Stop
        } catch {
            continue
        }
        if ($config -isnot [System.Management.Automation.PSCustomObject]) { continue }
        if (Test-T31Member $config 'server_url') { $value = [string]$config.server_url } else { $value = '' }
    }
    return $value
}

# client.json for the workers: "server_url", compact, UTF-8 without byte-order mark; and the
# server's key when the configuration beside the executable names that key for that very server
# (a deployment of its own: without the key its workers could not speak to it).
function ConvertTo-T31ClientConfig {
    param([string]$Server, [string]$Key = '')
    $text = '{"server_url":' + (ConvertTo-T31JsonText $Server.Trim())
    if (-not [string]::IsNullOrEmpty($Key)) { $text += ',"server_public_key":' + (ConvertTo-T31JsonText $Key) }
    return $text + '}'
}

# The "server_public_key" of the configuration file at $Path when its "server_url" is $Server
# (both trimmed); empty otherwise, and when the file is missing or unreadable.
function Get-T31ServerKey {
    param([string]$Path, [string]$Server)
    if (-not [System.IO.File]::Exists($Path)) { return '' }
    try {
        $config = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($Path)) -ErrorAction Stop
    } catch {
        return ''
    }
    if ($config -isnot [System.Management.Automation.PSCustomObject]) { return '' }
    if (-not (Test-T31Member $config 'server_url') -or -not (Test-T31Member $config 'server_public_key')) { return '' }
    if (([string]$config.server_url).Trim() -cne $Server.Trim()) { return '' }
    return [string]$config.server_public_key
}

# Writes client.json and returns its text: the workers get that text from the window's memory
# (the first line of their standard input, "-config -"), never by reading the file again, which
# the user's other programs could have rewritten in between.
function Write-T31ClientConfig {
    param([string]$Path, [string]$Server, [string]$KeySource = '')
    $key = ''
    if (-not [string]::IsNullOrEmpty($KeySource)) { $key = Get-T31ServerKey $KeySource $Server }
    $text = ConvertTo-T31ClientConfig $Server $key
    [System.IO.File]::WriteAllText($Path, $text, $script:T31Utf8)
    return $text
}

# The saved sign-in as compact JSON: "server", "user", "password".
function ConvertTo-T31LoginJson {
    param([string]$Server, [string]$User, [string]$Password)
    return '{"server":' + (ConvertTo-T31JsonText $Server) + ',"user":' + (ConvertTo-T31JsonText $User) +
        ',"password":' + (ConvertTo-T31JsonText $Password) + '}'
}

# The saved sign-in back from its JSON; throws unless all three members are texts and the
# password is not empty.
function ConvertFrom-T31LoginJson {
    param([string]$Text)
    $map = ConvertFrom-T31JsonTexts $Text
    foreach ($name in @('server', 'user', 'password')) {
        if (-not $map.Contains($name) -or $null -eq $map[$name]) { throw "The saved sign-in has no $name." }
    }
    if ([string]::IsNullOrEmpty($map['password'])) { throw 'The saved sign-in has no password.' }
    return [pscustomobject]@{ Server = [string]$map['server']; User = [string]$map['user']; Password = [string]$map['password'] }
}

# The data protection API in the current user's scope, without extra entropy. Both return the
# array itself (the comma keeps PowerShell from unrolling it).
function Protect-T31Bytes {
    param([byte[]]$Plain)
    return , [System.Security.Cryptography.ProtectedData]::Protect($Plain, $null, [System.Security.Cryptography.DataProtectionScope]::CurrentUser)
}

function Unprotect-T31Bytes {
    param([byte[]]$Protected)
    return , [System.Security.Cryptography.ProtectedData]::Unprotect($Protected, $null, [System.Security.Cryptography.DataProtectionScope]::CurrentUser)
}

# Protects and writes the sign-in; the plain bytes are overwritten with zeros in every case.
function Write-T31SavedLogin {
    param([string]$Path, [string]$Server, [string]$User, [string]$Password)
    $plain = [System.Text.Encoding]::UTF8.GetBytes((ConvertTo-T31LoginJson $Server $User $Password))
    try {
        $protected = Protect-T31Bytes $plain
        [System.IO.File]::WriteAllBytes($Path, $protected)
    } finally {
        [System.Array]::Clear($plain, 0, $plain.Length)
    }
}

# Reads and unprotects the saved sign-in; the plain bytes are zeroed once decoded. Throws on any
# failure (missing file, another user's protection, no valid JSON).
function Read-T31SavedLogin {
    param([string]$Path)
    $plain = Unprotect-T31Bytes ([System.IO.File]::ReadAllBytes($Path))
    try {
        $text = [System.Text.Encoding]::UTF8.GetString($plain)
    } finally {
        [System.Array]::Clear($plain, 0, $plain.Length)
    }
    return (ConvertFrom-T31LoginJson $text)
}

# The purchase request keys, by owner/plan id/price: read whole (empty when the file is missing,
# unreadable or not a JSON object) and written whole as compact JSON without byte-order mark.
function Read-T31RequestStore {
    param([string]$Path)
    try {
        if ([System.IO.File]::Exists($Path)) { return , (ConvertFrom-T31JsonTexts ([System.IO.File]::ReadAllText($Path))) }
    } catch {
    }
    return , (New-Object System.Collections.Specialized.OrderedDictionary ([System.StringComparer]::Ordinal))
}

function ConvertTo-T31RequestStoreJson {
    param($Store)
    $members = foreach ($name in $Store.Keys) { (ConvertTo-T31JsonText $name) + ':' + (ConvertTo-T31JsonText ([string]$Store[$name])) }
    return '{' + (@($members) -join ',') + '}'
}

function Write-T31RequestStore {
    param([string]$Path, $Store)
    [System.IO.File]::WriteAllText($Path, (ConvertTo-T31RequestStoreJson $Store), $script:T31Utf8)
}

# The store's name of a purchase: server/user (the owner text), plan id and price in millionths.
function Get-T31PurchaseName {
    param([string]$Owner, $Plan)
    return $Owner + '/' + [string]$Plan.id + '/' + [string]$Plan.price_micro
}

# The key stored under $Name; a new one (32 lower-case hexadecimal digits) is stored and the file
# rewritten when there is none. A failed write leaves the store as it was and throws.
function Get-T31PurchaseKey {
    param([string]$Path, $Store, [string]$Name)
    if ($Store.Contains($Name)) { return [string]$Store[$Name] }
    $key = [guid]::NewGuid().ToString('N')
    $Store[$Name] = $key
    try {
        Write-T31RequestStore $Path $Store
    } catch {
        $Store.Remove($Name)
        throw
    }
    return $key
}

# Forgets every entry whose key the service confirmed; rewrites the file when one went.
function Remove-T31PurchaseKey {
    param([string]$Path, $Store, [string]$Key)
    $names = @(foreach ($name in $Store.Keys) { if ([string]$Store[$name] -ceq $Key) { $name } })
    if ($names.Count -eq 0) { return }
    foreach ($name in $names) { $Store.Remove($name) }
    Write-T31RequestStore $Path $Store
}

# ---------------------------------------------------------------------------------------------
# Worker processes

# One argument for the worker's command line, read back by the Windows rules (CommandLineToArgvW):
# enclosed in double quotes, a double quote inside escaped with a backslash, and the backslashes
# that stand before a double quote or before the closing quote doubled, so that no value can end
# the quoted argument early and add arguments of its own.
function Quote-Arg {
    param([string]$Value)
    $backslash = [char]92
    $quoted = New-Object System.Text.StringBuilder
    [void]$quoted.Append('"')
    $run = 0
    foreach ($c in $Value.ToCharArray()) {
        if ($c -eq $backslash) { $run++; continue }
        if ($c -eq [char]'"') {
            [void]$quoted.Append($backslash, 2 * $run + 1)
        } elseif ($run -gt 0) {
            [void]$quoted.Append($backslash, $run)
        }
        [void]$quoted.Append($c)
        $run = 0
    }
    if ($run -gt 0) { [void]$quoted.Append($backslash, 2 * $run) }
    [void]$quoted.Append('"')
    return $quoted.ToString()
}

# The command line of a worker: the configuration on standard input ("-config -"), the user name
# (trimmed) and the mode's flags.
function Get-T31WorkerArguments {
    param([string]$User, [string[]]$Mode)
    return (@('-config', '-', '-user', (Quote-Arg $User.Trim())) + $Mode) -join ' '
}

# The first lines of a worker: the configuration the window holds, then the password.
function Write-T31WorkerStart {
    param($Writer, [string]$Config, [string]$Password)
    if ([string]::IsNullOrEmpty($Config)) { throw 'No client configuration for the worker.' }
    Write-T31WorkerLine $Writer $Config
    Write-T31WorkerLine $Writer $Password
}

# An exit's "id" in decimal; anything that is not an integer fails here instead of reaching the
# command line.
function Format-T31ExitId {
    param($Id)
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    return [long]::Parse([string]$Id, [System.Globalization.NumberStyles]::AllowLeadingSign, $invariant).ToString($invariant)
}

# True when the window runs under Wine: Wine's registry has this key, and on Windows only an
# administrator could create it.
function Test-T31UnderWine {
    return (Test-Path -LiteralPath 'HKLM:\Software\Wine')
}

# The program of the connect worker: the executable itself. For a test run of the window under
# Wine, where no connection can be made (no Wintun, no Windows network commands), $TestExecutable
# (the variable T31_GUI_TEST_CONNECT_EXE) names a stand-in that speaks the worker's lines. Anywhere
# else it is ignored: the window runs with administrator rights, and a variable that anyone can
# set for the user must not choose the program it starts.
function Get-T31ConnectExe {
    param([string]$Executable, [string]$TestExecutable)
    if ([string]::IsNullOrEmpty($TestExecutable)) { return $Executable }
    if (-not (Test-T31UnderWine)) { return $Executable }
    return $TestExecutable
}

# Starts a worker: the executable's folder as working directory, no shell, no window, all three
# standard streams redirected, output and error read as UTF-8, input written through a UTF-8
# writer without byte-order mark whose lines end with CR LF. Returns the process and that writer.
# $Executable is the program to start: the executable unless the connect worker's test stand-in.
function New-ClientProcess {
    param([string]$Arguments, [string]$Executable = $script:exePath)
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = $Executable
    $info.Arguments = $Arguments
    $info.WorkingDirectory = [System.IO.Path]::GetDirectoryName($script:exePath)
    $info.UseShellExecute = $false
    $info.CreateNoWindow = $true
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = $script:T31Utf8
    $info.StandardErrorEncoding = $script:T31Utf8
    $process = [System.Diagnostics.Process]::Start($info)
    # Process.StandardInput writes the console's code page; write the pipe through UTF-8 instead
    # (and close it through this writer only).
    $writer = New-Object System.IO.StreamWriter($process.StandardInput.BaseStream, $script:T31Utf8)
    $writer.NewLine = "`r`n"
    return [pscustomobject]@{ Process = $process; Input = $writer }
}

# Writes one line to a worker. A line break inside would reach the worker as a further command,
# so such a line is refused.
function Write-T31WorkerLine {
    param($Writer, [string]$Text)
    if ($Text.IndexOf([char]13) -ge 0 -or $Text.IndexOf([char]10) -ge 0) { throw 'A line for the worker must not contain a line break.' }
    $Writer.Write($Text + "`r`n")
}

# The line of a completed read; null when the stream has ended or the read failed.
function Get-T31TaskLine {
    param($Task)
    try { return $Task.Result } catch { return $null }
}

# The text of a completed read to the end; a failed read gives its error text.
function Get-T31TaskText {
    param($Task)
    try { return [string]$Task.Result } catch { return (Get-T31ErrorText $_) }
}

function Test-T31Exited {
    param($Process)
    try { return [bool]$Process.HasExited } catch { return $true }
}

function Close-T31WorkerInput {
    param($Writer)
    if ($null -eq $Writer) { return }
    try { $Writer.Close() } catch { }
}

# Releases a worker whose output has been read to the end: its input, its output pipes (which the
# process object leaves open once they were read directly) and the process.
function Remove-T31Worker {
    param($Process, $Writer)
    Close-T31WorkerInput $Writer
    try { $Process.StandardOutput.Close() } catch { }
    try { $Process.StandardError.Close() } catch { }
    try { $Process.Dispose() } catch { }
}

# ---------------------------------------------------------------------------------------------
# Pure logic of the main window

# Why the login button must not start a sign-in: the catalogue key of the message, or empty.
function Test-T31SignInInput {
    param([string]$User, [string]$Password)
    if ([string]::IsNullOrWhiteSpace($User) -or [string]::IsNullOrEmpty($Password)) { return '请输入账号和密码。' }
    # Case-sensitive and anchored at the very end: no other letters (the Kelvin sign is one under
    # case-insensitive matching) and no trailing line feed.
    if ($User -cnotmatch '^[a-zA-Z0-9_.-]{3,48}\z') { return '账号格式无效。' }
    return ''
}

# True when the account must not connect: no status yet, a service error, or the allowance used up.
function Test-T31ConnectBlocked {
    param($Account)
    if ($null -eq $Account) { return $true }
    if (-not [string]::IsNullOrEmpty([string]$Account.service_error)) { return $true }
    return ([long]$Account.traffic_used_bytes -ge [long]$Account.traffic_limit_bytes)
}

# Which buttons and lists of the main window are enabled.
function Get-T31ControlStates {
    param([bool]$DashboardRunning, [bool]$Connecting, [bool]$Authenticated, [bool]$ExitSelected, $Account)
    return @{
        Login      = -not $DashboardRunning
        Connect    = $Authenticated -and -not $Connecting -and $ExitSelected -and -not (Test-T31ConnectBlocked $Account)
        Disconnect = $Connecting
        ExitList   = -not $Connecting
        Refresh    = -not $Connecting
        Logout     = -not $Connecting
    }
}

function Format-T31Gigabytes {
    param($Bytes, [System.Globalization.CultureInfo]$Culture)
    return ([decimal]$Bytes / 1000000000).ToString('F3', $Culture)
}

# The five lines of the usage label for an account status. A label breaks lines at a line feed
# alone (Wine draws the carriage return of CR LF as a box).
function Format-T31Usage {
    param($Account, [System.Globalization.CultureInfo]$Culture, [datetime]$Now)
    $used = [decimal][long]$Account.traffic_used_bytes
    $limit = [decimal][long]$Account.traffic_limit_bytes
    $left = $limit - $used
    if ($left -lt 0) { $left = [decimal]0 }
    $active = '--'
    if ($null -ne $Account.concurrency_active) { $active = [string]$Account.concurrency_active }
    $lines = @(
        (T '当前使用量') + ': ' + (Format-T31Gigabytes $used $Culture) + ' GB'
        (T '总流量额度') + ': ' + (Format-T31Gigabytes $limit $Culture) + ' GB'
        (T '剩余使用量') + ': ' + (Format-T31Gigabytes $left $Culture) + ' GB'
        (T '当前并发') + ': ' + $active + ' / ' + (T '并发上限') + ': ' + [string]$Account.concurrency_limit
        'VIP' + [string]$Account.vip_level + ' · ' + (T '服务端统计') + ' · ' + $Now.ToString('T', $Culture)
    )
    return ($lines -join "`n")
}

# The colour of a disabled button: its own colour at 40 % over the window's background
# RGB(246,247,251), so the button keeps its hue and is visibly dimmed (Windows Forms alone only
# greys a flat button's text). Colours as "#RRGGBB".
function Get-T31DimmedColor {
    param([string]$Hex)
    $background = @(246, 247, 251)
    $parts = for ($i = 0; $i -lt 3; $i++) {
        $channel = [System.Convert]::ToInt32($Hex.Substring(1 + 2 * $i, 2), 16)
        [int][math]::Round($background[$i] + ($channel - $background[$i]) * 0.4)
    }
    return ('#{0:X2}{1:X2}{2:X2}' -f $parts[0], $parts[1], $parts[2])
}

# The box of the login page that takes the focus: the first empty one of server, user name and
# password (the password box when all are filled, so that Enter signs in).
function Get-T31FirstEmptyField {
    param([string]$Server, [string]$User)
    if ([string]::IsNullOrWhiteSpace($Server)) { return 'serverBox' }
    if ([string]::IsNullOrWhiteSpace($User)) { return 'userBox' }
    return 'passwordBox'
}

# An item of the exit list.
function Format-T31ExitItem {
    param($Proxy)
    return ('{0} · {1} ms' -f [string]$Proxy.ip, [string]$Proxy.latency_ms)
}

# The position to select in a new exit list: the exit with the remembered id, else the first.
function Get-T31ExitIndex {
    param([object[]]$Proxies, $RememberedId)
    for ($i = 0; $i -lt $Proxies.Count; $i++) {
        if ([string]$Proxies[$i].id -ceq [string]$RememberedId) { return $i }
    }
    if ($Proxies.Count -gt 0) { return 0 }
    return -1
}

# The fragment of a connect worker's line that ends the connection, or empty.
function Get-T31StopFragment {
    param([string]$Line)
    foreach ($fragment in $script:T31StopFragments) {
        if ($Line.Contains($fragment)) { return $fragment }
    }
    return ''
}

# The reason in a worker's standard error: its last line that is not empty, without the password
# prompt and the "T31:" in front of the error.
function Get-T31WorkerReason {
    param([string]$ErrorText)
    $reason = ''
    foreach ($line in ($ErrorText -split "`r?`n")) {
        if ($line.Trim() -ne '') { $reason = $line.Trim() }
    }
    $reason = $reason -replace '^密码:\s*', ''
    $reason = $reason -replace '^T31:\s*', ''
    return $reason
}

# The status once the dashboard worker has ended. On the VPN page the worker is started again 30
# seconds later, and the status says so; from the login page nothing is retried: the sign-in
# failed, for the reason the worker gave.
function Get-T31DashboardEndStatus {
    param([bool]$SignedInPage, [string]$ErrorText)
    if ($SignedInPage) { return '用量更新失败，正在等待重试' }
    $reason = Get-T31WorkerReason $ErrorText
    if ($reason -eq '') { return '登录状态更新失败' }
    return '登录失败：' + $reason
}

# A connect worker's line as the window shows it: the worker speaks to a console user, who
# disconnects with Ctrl+C; a window user has the Disconnect button.
function ConvertTo-T31WindowLine {
    param([string]$Line)
    return $Line.Replace('按 Ctrl+C 断开。', '点击“断开”即可断开连接。')
}

# The status after the connect worker has ended.
function Get-T31FinalStatus {
    param([string]$StopReason, [int]$ExitCode)
    if (-not [string]::IsNullOrEmpty($StopReason)) { return $StopReason }
    if ($ExitCode -eq 0) { return '已断开' }
    return '连接失败，请查看日志'
}

# Appends a line to the log box, emptied first once it holds more than 16000 characters.
function Add-T31LogLine {
    param($Box, [string]$Text)
    if ($Box.TextLength -gt $script:T31LogLimit) { $Box.Text = '' }
    $Box.AppendText($Text + "`r`n")
}

# ---------------------------------------------------------------------------------------------
# Main window routines (on $script: controls and state)

# The pages' controls placed for the window's direction. A mirrored window (right-to-left layout)
# mirrors the places of its own controls, but Windows Forms keeps a panel from passing that on to
# the panel's controls: in right-to-left layout each page control stands at the page's width minus
# its designed x minus its width. Mirroring twice gives the designed places back;
# $script:pagesMirrored says how they stand now.
function Set-T31PagesMirrored {
    param([bool]$Mirrored)
    if ([bool]$script:pagesMirrored -eq $Mirrored) { return }
    foreach ($page in @($script:loginPage, $script:vpnPage)) {
        foreach ($control in @($page.Controls)) {
            $control.Left = $page.ClientSize.Width - $control.Left - $control.Width
        }
    }
    $script:pagesMirrored = $Mirrored
}

function Show-Page {
    param([bool]$SignedIn)
    $script:signedInPage = $SignedIn
    $script:loginPage.Visible = -not $SignedIn
    $script:vpnPage.Visible = $SignedIn
    if ($SignedIn) {
        $script:subtitleLabel.Text = $script:userBox.Text + ' · ' + (T '选择出口并连接')
    } else {
        $script:subtitleLabel.Text = T '私密网络 · 登录账号'
    }
}

function Update-Controls {
    $selected = $script:exitList.SelectedIndex -ge 0 -and $script:exitList.SelectedIndex -lt @($script:proxyItems).Count
    $states = Get-T31ControlStates -DashboardRunning ($null -ne $script:dashboardProc) -Connecting ($null -ne $script:proc) `
        -Authenticated $script:authenticated -ExitSelected $selected -Account $script:account
    $script:loginButton.Enabled = $states.Login
    $script:connectButton.Enabled = $states.Connect
    $script:disconnectButton.Enabled = $states.Disconnect
    $script:exitList.Enabled = $states.ExitList
    $script:refreshButton.Enabled = $states.Refresh
    $script:logoutButton.Enabled = $states.Logout
    foreach ($control in @($script:topUpButton, $script:registerButton, $script:serverBox, $script:userBox, $script:passwordBox)) {
        $control.Enabled = $true
    }
}

function Render-Account {
    param($Account)
    $script:account = $Account
    $script:usageLabel.Text = Format-T31Usage $Account (Get-T31Culture) (Get-Date)
    if (-not [string]::IsNullOrEmpty([string]$Account.service_error)) { $script:statusSource = [string]$Account.service_error }
    Update-Controls
}

function Save-Login {
    Write-T31SavedLogin -Path $script:loginPath -Server $script:serverBox.Text.Trim() -User $script:userBox.Text.Trim() -Password $script:passwordText
}

# The saved sign-in at start: fills the boxes, keeps the password and signs in on the VPN page. A
# file that cannot be read, unprotected or parsed stays where it is; the login page asks again.
# A restored sign-in is not saved again.
function Restore-T31SignIn {
    if (-not [System.IO.File]::Exists($script:loginPath)) { return }
    try {
        $saved = Read-T31SavedLogin $script:loginPath
    } catch {
        $script:statusSource = '保存的登录信息已失效，请重新登录'
        $script:passwordText = ''
        Show-Page $false
        return
    }
    $script:serverBox.Text = $saved.Server
    $script:userBox.Text = $saved.User
    $script:passwordText = $saved.Password
    Show-Page $true
    Start-Dashboard
}

function Stop-Dashboard {
    if ($null -ne $script:dashboardProc) {
        Close-T31WorkerInput $script:dashboardInput
        [void]$script:retired.Add($script:dashboardProc)
    }
    $script:dashboardProc = $null
    $script:dashboardInput = $null
    $script:dashboardLine = $null
    $script:dashboardErr = $null
}

function Start-Dashboard {
    if ([string]::IsNullOrEmpty($script:passwordText)) { return }
    Stop-Dashboard
    $script:authenticated = $false
    $script:nextRetry = $script:T31Never
    $script:statusSource = '正在验证登录状态…'
    try {
        $script:workerConfig = Write-T31ClientConfig -Path $script:clientConfigPath -Server $script:serverBox.Text -KeySource $script:exeKeySource
        $worker = New-ClientProcess (Get-T31WorkerArguments -User $script:userBox.Text -Mode @('-dashboard-json'))
        $script:dashboardProc = $worker.Process
        $script:dashboardInput = $worker.Input
        $script:dashboardLine = $worker.Process.StandardOutput.ReadLineAsync()
        $script:dashboardErr = $worker.Process.StandardError.ReadToEndAsync()
        Write-T31WorkerStart $worker.Input $script:workerConfig $script:passwordText
        $worker.Input.Flush()
    } catch {
        $script:statusSource = '登录状态更新失败'
        $script:logBox.Text = Translate-Message (Get-T31ErrorText $_)
        Stop-Dashboard
        $script:nextRetry = (Get-Date) + $script:T31RetryDelay
    }
    Update-Controls
}

# One line of the dashboard worker.
function Invoke-T31DashboardLine {
    param([string]$Line)
    try {
        $data = ConvertFrom-T31JsonLine $Line
        $account = $null
        if ((Test-T31Member $data 'account') -and $null -ne $data.account) {
            $account = $data.account
            Render-Account $account
        }
        if (Test-T31Member $data 'proxies') {
            $remembered = 0
            $index = $script:exitList.SelectedIndex
            if ($index -ge 0 -and $index -lt @($script:proxyItems).Count) { $remembered = $script:proxyItems[$index].id }
            $script:proxyItems = @($data.proxies | Where-Object { $null -ne $_ })
            $script:exitList.Items.Clear()
            foreach ($proxy in $script:proxyItems) { [void]$script:exitList.Items.Add((Format-T31ExitItem $proxy)) }
            $script:exitList.SelectedIndex = Get-T31ExitIndex $script:proxyItems $remembered
            $script:authenticated = $true
            Show-Page $true
            $serviceError = ''
            if ($null -ne $account) { $serviceError = [string]$account.service_error }
            if ([string]::IsNullOrEmpty($serviceError) -and $null -eq $script:proc) {
                if ($script:proxyItems.Count -gt 0) { $script:statusSource = '请选择出口 IP，然后点击连接' } else { $script:statusSource = '暂无可用出口' }
            }
            if ($script:saveLogin) {
                try {
                    Save-Login
                } catch {
                    $script:logBox.Text = (T '无法保存登录信息，下次打开需重新登录：') + (Translate-Message (Get-T31ErrorText $_))
                }
                $script:saveLogin = $false
            }
            Update-Controls
        }
    } catch {
        $script:logBox.Text = (T '读取用量失败：') + (Translate-Message (Get-T31ErrorText $_))
    }
}

# Timer step for the dashboard worker: at most 10 lines, then its end once everything is read.
function Receive-T31DashboardOutput {
    param([datetime]$Now)
    $taken = 0
    while ($null -ne $script:dashboardLine -and $taken -lt 10 -and $script:dashboardLine.IsCompleted) {
        $line = Get-T31TaskLine $script:dashboardLine
        if ($null -eq $line) { $script:dashboardLine = $null; break }
        $taken++
        Invoke-T31DashboardLine $line
        $script:dashboardLine = $script:dashboardProc.StandardOutput.ReadLineAsync()
    }
    if ($null -eq $script:dashboardLine -and $null -ne $script:dashboardErr -and $script:dashboardErr.IsCompleted -and
        (Test-T31Exited $script:dashboardProc)) {
        $errorText = Get-T31TaskText $script:dashboardErr
        if ($null -ne $script:account) {
            $script:account.concurrency_active = $null
            Render-Account $script:account
        }
        $script:logBox.Text = Translate-Message $errorText
        $script:statusSource = Get-T31DashboardEndStatus $script:signedInPage $errorText
        $script:authenticated = $false
        Remove-T31Worker $script:dashboardProc $script:dashboardInput
        $script:dashboardProc = $null
        $script:dashboardInput = $null
        $script:dashboardErr = $null
        $script:nextRetry = $Now + $script:T31RetryDelay
        Update-Controls
        # A failed sign-in: the user types again where the login page asks.
        if (-not $script:signedInPage) { Set-T31LoginFocus }
    }
}

# One line of the connect worker, from either stream.
function Invoke-T31ConnectLine {
    param([string]$Line)
    if ($Line.StartsWith($script:T31AccountTag, [System.StringComparison]::Ordinal)) {
        try { Render-Account (ConvertFrom-T31JsonLine $Line.Substring($script:T31AccountTag.Length)) } catch { }
        return
    }
    Add-T31LogLine $script:logBox (Translate-Message (ConvertTo-T31WindowLine $Line))
    if ($Line.Contains('虚拟网卡已连接')) { $script:statusSource = '已连接' }
    if ((Get-T31StopFragment $Line) -ne '') {
        $script:stopReason = $Line.Trim()
        $script:statusSource = $script:stopReason
    }
}

# At most 40 lines of one stream of the connect worker; returns the pending read, or null once
# the stream has ended.
function Receive-T31ConnectStream {
    param($Pending, $Reader)
    $taken = 0
    while ($null -ne $Pending -and $taken -lt 40 -and $Pending.IsCompleted) {
        $line = Get-T31TaskLine $Pending
        if ($null -eq $line) { return $null }
        $taken++
        Invoke-T31ConnectLine $line
        $Pending = $Reader.ReadLineAsync()
    }
    return $Pending
}

function Receive-T31ConnectOutput {
    $script:outLine = Receive-T31ConnectStream $script:outLine $script:proc.StandardOutput
    $script:errLine = Receive-T31ConnectStream $script:errLine $script:proc.StandardError
    if ($null -eq $script:outLine -and $null -eq $script:errLine -and (Test-T31Exited $script:proc)) {
        $exitCode = 1
        try { $exitCode = $script:proc.ExitCode } catch { }
        $script:statusSource = Get-T31FinalStatus $script:stopReason $exitCode
        Remove-T31Worker $script:proc $script:procInput
        $script:proc = $null
        $script:procInput = $null
        Update-Controls
        if ($script:closeAfterDisconnect) { $script:form.Close() }
    }
}

# Disposes the retired workers that have ended.
function Remove-T31EndedWorkers {
    foreach ($worker in @($script:retired)) {
        if (Test-T31Exited $worker) {
            try { $worker.Dispose() } catch { }
            [void]$script:retired.Remove($worker)
        }
    }
}

# The main window's timer, every 150 milliseconds.
function Invoke-T31MainTick {
    param([datetime]$Now = (Get-Date))
    $script:statusLabel.Text = Translate-Message $script:statusSource
    Remove-T31EndedWorkers
    if ($null -ne $script:dashboardProc) {
        Receive-T31DashboardOutput $Now
    } elseif ($script:signedInPage -and $Now -ge $script:nextRetry -and $null -eq $script:proc) {
        Start-Dashboard
    }
    if ($null -ne $script:proc) { Receive-T31ConnectOutput }
}

# ---------------------------------------------------------------------------------------------
# Main window actions

function Show-T31Message {
    param([string]$Text)
    [void][System.Windows.Forms.MessageBox]::Show($Text, 'Blue Heron')
}

function Invoke-T31Login {
    $problem = Test-T31SignInInput $script:userBox.Text $script:passwordBox.Text
    if ($problem -ne '') {
        Show-T31Message (T $problem)
        return
    }
    $script:passwordText = $script:passwordBox.Text
    $script:passwordBox.Text = ''
    $script:saveLogin = $true
    # Each sign-in starts with a clean log: an earlier attempt's error is no longer true.
    $script:logBox.Text = ''
    Start-Dashboard
}

function Invoke-T31Logout {
    Stop-Dashboard
    $script:passwordText = ''
    $script:account = $null
    $script:authenticated = $false
    $script:saveLogin = $false
    $script:nextRetry = $script:T31Never
    try { if ([System.IO.File]::Exists($script:loginPath)) { [System.IO.File]::Delete($script:loginPath) } } catch { }
    $script:proxyItems = @()
    $script:exitList.Items.Clear()
    $script:usageLabel.Text = T '正在读取服务端用量…'
    $script:statusSource = '已退出登录'
    Show-Page $false
    Update-Controls
    Set-T31LoginFocus
}

function Invoke-T31Connect {
    $index = $script:exitList.SelectedIndex
    if ($null -ne $script:proc -or -not $script:authenticated -or $index -lt 0 -or $index -ge @($script:proxyItems).Count) { return }
    $script:statusSource = '正在检测出口并建立 VPN…'
    $script:logBox.Text = ''
    $script:stopReason = ''
    try {
        $mode = @('-proxy', (Format-T31ExitId $script:proxyItems[$index].id), '-gui-worker')
        $worker = New-ClientProcess (Get-T31WorkerArguments -User $script:userBox.Text -Mode $mode) $script:connectExePath
        $script:proc = $worker.Process
        $script:procInput = $worker.Input
        $script:outLine = $worker.Process.StandardOutput.ReadLineAsync()
        $script:errLine = $worker.Process.StandardError.ReadLineAsync()
        Write-T31WorkerStart $worker.Input $script:workerConfig $script:passwordText
        $worker.Input.Flush()
    } catch {
        $script:statusSource = '无法启动客户端'
        $script:logBox.Text = Translate-Message (Get-T31ErrorText $_)
    }
    Update-Controls
}

# Asks the connect worker to disconnect; true when one was running.
function Request-T31Disconnect {
    if ($null -eq $script:proc -or (Test-T31Exited $script:proc)) { return $false }
    try {
        Write-T31WorkerLine $script:procInput 'disconnect'
        $script:procInput.Flush()
    } catch {
    }
    $script:statusSource = '正在安全断开…'
    return $true
}

function Invoke-T31WindowClosing {
    param($ClosingArgs)
    if (Request-T31Disconnect) {
        $ClosingArgs.Cancel = $true
        $script:closeAfterDisconnect = $true
        return
    }
    Stop-Dashboard
}

# Opens a page of the site in the user's browser without administrator rights: Explorer, started
# from this elevated window, hands the address to the user's own (unelevated) shell, which opens it
# (Start-Process of the address itself would start the browser elevated). Explorer comes from the
# Windows folder by full path; only the site's own https addresses are opened.
function Get-T31SiteStart {
    param([string]$Url, [string]$WindowsFolder)
    if (-not $Url.StartsWith('https://', [System.StringComparison]::Ordinal) -or $Url.IndexOfAny([char[]]'" ') -ge 0) {
        throw "Not a page of the site: $Url"
    }
    return [pscustomobject]@{ FilePath = [System.IO.Path]::Combine($WindowsFolder, 'explorer.exe'); Argument = '"' + $Url + '"' }
}

function Open-T31Site {
    param([string]$Path)
    $start = Get-T31SiteStart ($script:T31SiteUrl + $Path) ([System.Environment]::GetFolderPath('Windows'))
    Start-Process -FilePath $start.FilePath -ArgumentList $start.Argument
}

# Runs an event handler; an unexpected error goes to the log box instead of the Forms error dialog.
function Invoke-T31Handler {
    param([scriptblock]$Action)
    try {
        & $Action
    } catch {
        try { Add-T31LogLine $script:logBox (Translate-Message (Get-T31ErrorText $_)) } catch { }
    }
}

# ---------------------------------------------------------------------------------------------
# Payment dialog: logic on a state record $Pay whose Ui member holds the dialog's controls

# The worker's error output without its password prompt.
function Get-T31WorkerErrorText {
    param([string]$Text)
    return ($Text -replace '^密码:\s*', '')
}

function Format-T31PlanItem {
    param($Plan, [System.Globalization.CultureInfo]$Culture = (Get-T31Culture))
    return [string]$Plan.name + ' · ' + (Format-T31Amount $Plan.price_usdt $Culture) + ' USDT'
}

# A price in millionths of a USDT with exactly six decimals.
function Format-T31Micro {
    param($Micro, [System.Globalization.CultureInfo]$Culture)
    return ([decimal][long]$Micro / 1000000).ToString('F6', $Culture)
}

function Get-T31OrderState {
    param([string]$Status)
    if ($Status -ceq 'pending') { return (T '等待链上确认') }
    if ($Status -ceq 'paid') { return (T '已到账') }
    return (T '已过期')
}

function Get-T31PendingOrders {
    param($State)
    return @(@($State.orders) | Where-Object { $null -ne $_ -and [string]$_.status -ceq 'pending' })
}

# The details box: the top-up notes, the orders and the plan purchases.
function Format-T31PaymentDetails {
    param($State, [System.Globalization.CultureInfo]$Culture)
    $lines = New-Object System.Collections.Generic.List[string]
    $lines.Add((T '选择充值金额并创建订单，金额锁定 30 分钟。'))
    $lines.Add((T '请按订单金额一次转入 TRC20 USDT，链上确认后自动计入余额。'))
    $lines.Add((T '订单地址仅用于本单，请勿重复付款或在到期后转账。'))
    $lines.Add('')
    foreach ($order in @($State.orders)) {
        if ($null -eq $order) { continue }
        $lines.Add('#' + [string]$order.id + ' · ' + (Format-T31Amount $order.price_usdt $Culture) + ' USDT · ' + (Get-T31OrderState ([string]$order.status)))
        $lines.Add((T '锁价截止') + ': ' + (Format-T31LocalTime $order.expires_at $Culture))
        $lines.Add([string]$order.last_error)
        $lines.Add([string]$order.tx_hash)
        $lines.Add('')
    }
    $lines.Add((T '套餐购买记录'))
    foreach ($purchase in @($State.purchases)) {
        if ($null -eq $purchase) { continue }
        $lines.Add('#' + [string]$purchase.id + ' · ' + [string]$purchase.plan_name + ' · -' + (Format-T31Micro $purchase.price_micro $Culture) +
            ' USDT · ' + (Format-T31LocalTime $purchase.created_at $Culture))
    }
    return ($lines -join "`r`n")
}

# Refills a drop-down list, keeping the selected position within the new range.
function Set-T31ListItems {
    param($List, [string[]]$Items)
    $position = $List.SelectedIndex
    $List.Items.Clear()
    foreach ($item in $Items) { [void]$List.Items.Add($item) }
    if ($Items.Count -gt 0) {
        if ($position -lt 0) { $position = 0 }
        if ($position -ge $Items.Count) { $position = $Items.Count - 1 }
        $List.SelectedIndex = $position
    }
}

# Renders one payment line. An error here leaves what was already changed and the rest as the
# previous line left it; the caller shows the error.
function Update-T31PaymentView {
    param($Pay, $State, [System.Globalization.CultureInfo]$Culture)
    $ui = $Pay.Ui
    $errorText = ''
    if (Test-T31Member $State 'error') { $errorText = [string]$State.error }
    if ($errorText -ne '') { throw $errorText }
    $purchaseKey = $null
    if (Test-T31Member $State '_purchase_key') {
        $purchaseKey = [string]$State._purchase_key
        Remove-T31PurchaseKey $Pay.StorePath $Pay.requests $purchaseKey
    }
    $ui.Balance.Text = (T '账户余额') + ': ' + (Format-T31Amount $State.balance_usdt $Culture) + ' USDT'
    $pending = @(Get-T31PendingOrders $State)
    $Pay.active = $pending.Count -gt 0
    if ($Pay.active) { $ui.Address.Text = [string]$pending[0].address } else { $ui.Address.Text = '' }
    $ui.Copy.Enabled = $Pay.active
    $Pay.plans = @(@($State.plans) | Where-Object { $null -ne $_ })
    Set-T31ListItems $ui.Plans @(foreach ($plan in $Pay.plans) { Format-T31PlanItem $plan $Culture })
    $Pay.amounts = @(@($State.topup_amounts) | Where-Object { $null -ne $_ })
    Set-T31ListItems $ui.Amounts @(foreach ($amount in $Pay.amounts) { (Format-T31Amount $amount $Culture) + ' USDT' })
    $ui.Amounts.Enabled = -not $Pay.active
    $ui.Details.Text = Format-T31PaymentDetails $State $Culture
    # No selection: a box that receives the focus (when the button that had it is disabled during a
    # command) would otherwise show all its text selected.
    $ui.Details.Select(0, 0)
    if ($null -ne $purchaseKey) {
        $ui.Result.Text = T '套餐购买成功'
    } elseif ($Pay.active) {
        $ui.Result.Text = (T '锁价截止') + ': ' + (Format-T31LocalTime $pending[0].expires_at $Culture)
    } else {
        $ui.Result.Text = T '仅用于购买套餐，不支持提现。'
    }
}

# Starts the dialog's worker: reads of its output by lines and of its error output whole, and the
# password line.
function Start-T31PaymentWorker {
    param($Pay)
    $mode = @('-payment-json', '-payment-watch')
    $worker = New-ClientProcess (Get-T31WorkerArguments -User $Pay.User -Mode $mode)
    $Pay.proc = $worker.Process
    $Pay.input = $worker.Input
    $Pay.output = $worker.Process.StandardOutput.ReadLineAsync()
    $Pay.error = $worker.Process.StandardError.ReadToEndAsync()
    Write-T31WorkerStart $worker.Input $script:workerConfig $Pay.Password
}

# Sends a command ("refresh" by default); the first one starts the worker instead, which prints
# the state as soon as it has signed in.
function Invoke-T31PaymentLoad {
    param($Pay, [string]$Command = 'refresh', [datetime]$Now = (Get-Date))
    if ($Pay.busy) { return }
    $ui = $Pay.Ui
    $Pay.busy = $true
    $ui.Result.Text = T '正在加载充值信息'
    $ui.Reload.Enabled = $false
    $ui.TopUp.Enabled = $false
    $ui.Buy.Enabled = $false
    try {
        if ($null -eq $Pay.proc) {
            Start-T31PaymentWorker $Pay
        } else {
            Write-T31WorkerLine $Pay.input $Command
        }
        $Pay.started = $Now
        $Pay.input.Flush()
    } catch {
        $Pay.busy = $false
        $ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
        $ui.Reload.Enabled = $true
    }
}

# The dialog's timer, every 200 milliseconds.
function Invoke-T31PaymentTick {
    param($Pay, [datetime]$Now = (Get-Date))
    $ui = $Pay.Ui
    if ($null -eq $Pay.proc) { return }
    if ($null -ne $Pay.output -and -not $Pay.output.IsCompleted) {
        if (($Now - $Pay.started) -gt $script:T31PaymentTimeout) { $ui.Result.Text = T '请求超时，请重试' }
        return
    }
    $line = $null
    if ($null -ne $Pay.output) { $line = Get-T31TaskLine $Pay.output }
    if ($null -eq $line) {
        $Pay.output = $null
        if (-not $Pay.error.IsCompleted) { return }
        $ui.Result.Text = Translate-Message (Get-T31WorkerErrorText (Get-T31TaskText $Pay.error))
        Remove-T31Worker $Pay.proc $Pay.input
        $Pay.proc = $null
        $Pay.input = $null
        $Pay.error = $null
        $Pay.busy = $false
        $ui.Reload.Enabled = $true
        $ui.TopUp.Enabled = $false
        $ui.Buy.Enabled = $false
        return
    }
    $Pay.output = $Pay.proc.StandardOutput.ReadLineAsync()
    $Pay.started = $Now
    $Pay.busy = $false
    try {
        Update-T31PaymentView $Pay (ConvertFrom-T31JsonLine $line) (Get-T31Culture)
    } catch {
        $ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
    }
    $ui.Reload.Enabled = $true
    $ui.TopUp.Enabled = (-not $Pay.active) -and @($Pay.amounts).Count -gt 0
    $ui.Buy.Enabled = @($Pay.plans).Count -gt 0
}

function Invoke-T31PaymentTopUp {
    param($Pay)
    $index = $Pay.Ui.Amounts.SelectedIndex
    if ($index -lt 0 -or $index -ge @($Pay.amounts).Count) { return }
    Invoke-T31PaymentLoad $Pay ('order ' + [string]@($Pay.amounts)[$index])
}

# The purchase confirmation; true for OK.
function Confirm-T31Purchase {
    param([string]$Text, [string]$Caption)
    $answer = [System.Windows.Forms.MessageBox]::Show($Text, $Caption, [System.Windows.Forms.MessageBoxButtons]::OKCancel,
        [System.Windows.Forms.MessageBoxIcon]::Question)
    return $answer -eq [System.Windows.Forms.DialogResult]::OK
}

function Invoke-T31PaymentBuy {
    param($Pay)
    if ($Pay.busy) { return }
    $index = $Pay.Ui.Plans.SelectedIndex
    if ($index -lt 0 -or $index -ge @($Pay.plans).Count) { return }
    $plan = @($Pay.plans)[$index]
    $question = [string]$plan.name + "`r`n" + (T '扣款金额') + ': ' + (Format-T31Amount $plan.price_usdt (Get-T31Culture)) + ' USDT'
    if (-not (Confirm-T31Purchase $question (T '请确认购买套餐'))) { return }
    try {
        $key = Get-T31PurchaseKey $Pay.StorePath $Pay.requests (Get-T31PurchaseName $Pay.Owner $plan)
    } catch {
        $Pay.Ui.Result.Text = Translate-Message (Get-T31ErrorText $_)
        return
    }
    Invoke-T31PaymentLoad $Pay ('purchase ' + [string]$plan.id + ' ' + [string]$plan.price_micro + ' ' + $key)
}

function Set-T31Clipboard {
    param([string]$Text)
    [System.Windows.Forms.Clipboard]::SetText($Text)
}

function Invoke-T31PaymentCopy {
    param($Pay)
    try {
        Set-T31Clipboard $Pay.Ui.Address.Text
        $Pay.Ui.Result.Text = T '地址已复制'
    } catch {
        $Pay.Ui.Result.Text = T '请手动复制充值地址'
    }
}

# Closes the dialog's worker (it signs out and exits) and hands it to the main window's retired list.
function Stop-T31PaymentWorker {
    param($Pay)
    if ($null -eq $Pay.proc) { return }
    Close-T31WorkerInput $Pay.input
    [void]$script:retired.Add($Pay.proc)
    $Pay.proc = $null
    $Pay.input = $null
}

# The dialog's state record at opening.
function New-T31PaymentState {
    param([string]$Password, [string]$Server, [string]$User, [string]$StorePath, $Ui, [datetime]$Now = (Get-Date))
    return @{
        proc = $null; input = $null; output = $null; error = $null
        started = $Now; plans = @(); amounts = @(); active = $false; busy = $false
        requests = (Read-T31RequestStore $StorePath)
        StorePath = $StorePath
        Password = $Password
        User = $User.Trim()
        Owner = $Server.Trim() + '/' + $User.Trim()
        Ui = $Ui
    }
}

# ---------------------------------------------------------------------------------------------
# Building the controls (Windows Forms from here on)

function New-T31Color {
    param([string]$Hex)
    return [System.Drawing.ColorTranslator]::FromHtml($Hex)
}

# The colour of each styled button ("#RRGGBB"), by button.
$script:buttonColors = @{}

function Set-ButtonStyle {
    param($Button, [string]$Key)
    $color = $script:T31DefaultButtonColor
    if ($script:T31ButtonColors.ContainsKey($Key)) { $color = $script:T31ButtonColors[$Key] }
    $Button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $Button.FlatAppearance.BorderSize = 0
    $Button.ForeColor = [System.Drawing.Color]::White
    $script:buttonColors[$Button] = $color
    Set-T31ButtonLook $Button
    $Button.Add_EnabledChanged({ param($source, $changed) Invoke-T31Handler { Set-T31ButtonLook $source } })
}

# A button's colour for its state: its own when enabled, dimmed when disabled.
function Set-T31ButtonLook {
    param($Button)
    $color = $script:buttonColors[$Button]
    if (-not $Button.Enabled) { $color = Get-T31DimmedColor $color }
    $Button.BackColor = New-T31Color $color
}

# Windows Forms scales a form's positions and sizes by the display's DPI over 96 once its controls
# are in place (the fonts, given in points, follow the DPI by themselves in a DPI-aware process).
function Set-T31Scaling {
    param($Form)
    $Form.AutoScaleDimensions = New-Object System.Drawing.SizeF(96, 96)
    $Form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::Dpi
}

# Focus on the login page's first empty box.
function Set-T31LoginFocus {
    $box = (Get-Variable -Scope Script -Name (Get-T31FirstEmptyField $script:serverBox.Text $script:userBox.Text)).Value
    if ($null -ne $box.PSObject.Methods['Focus']) { [void]$box.Focus() }
}

function Set-T31Bounds {
    param($Control, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $Control.Location = New-Object System.Drawing.Point($X, $Y)
    $Control.Size = New-Object System.Drawing.Size($Width, $Height)
}

# A label showing T($Key); the key stays in its Tag, and the main window's labels are registered
# for re-labelling (-Once: the text is composed once, as in the payment dialog).
function Add-Label {
    param($Parent, [string]$Key, [int]$X, [int]$Y, [int]$Width, [int]$Height, [switch]$Once)
    $label = New-Object System.Windows.Forms.Label
    $label.AutoSize = $false
    $label.Text = T $Key
    $label.Tag = $Key
    Set-T31Bounds $label $X $Y $Width $Height
    $Parent.Controls.Add($label)
    if (-not $Once) { [void]$script:localizedControls.Add($label) }
    return $label
}

# A button showing T($Key), coloured by $ColorKey (its own key unless given).
function Add-Button {
    param($Parent, [string]$Key, [int]$X, [int]$Y, [int]$Width, [int]$Height, [string]$ColorKey, [switch]$Once)
    $button = New-Object System.Windows.Forms.Button
    $button.Text = T $Key
    $button.Tag = $Key
    Set-T31Bounds $button $X $Y $Width $Height
    if ([string]::IsNullOrEmpty($ColorKey)) { $ColorKey = $Key }
    Set-ButtonStyle $button $ColorKey
    $Parent.Controls.Add($button)
    if (-not $Once) { [void]$script:localizedControls.Add($button) }
    return $button
}

# A text box, left-to-right in every language.
function Add-Box {
    param($Parent, [int]$X, [int]$Y, [int]$Width, [int]$Height, [switch]$Password, [switch]$Multiline)
    $box = New-Object System.Windows.Forms.TextBox
    $box.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    if ($Password) { $box.UseSystemPasswordChar = $true }
    if ($Multiline) {
        $box.Multiline = $true
        $box.ReadOnly = $true
        $box.ScrollBars = [System.Windows.Forms.ScrollBars]::Vertical
    }
    Set-T31Bounds $box $X $Y $Width $Height
    $Parent.Controls.Add($box)
    return $box
}

# A drop-down list, left-to-right in every language.
function Add-List {
    param($Parent, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $list = New-Object System.Windows.Forms.ComboBox
    $list.DropDownStyle = [System.Windows.Forms.ComboBoxStyle]::DropDownList
    $list.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    Set-T31Bounds $list $X $Y $Width $Height
    $Parent.Controls.Add($list)
    return $list
}

function New-T31MainWindow {
    $accent = [System.Drawing.Color]::FromArgb(237, 35, 70)
    $form = New-Object System.Windows.Forms.Form
    $form.Text = '苍鹭 · Blue Heron'
    $form.ClientSize = New-Object System.Drawing.Size(680, 800)
    $form.MinimumSize = New-Object System.Drawing.Size(696, 839)
    # The layout stands at fixed places: the window keeps its size.
    $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedSingle
    $form.MaximizeBox = $false
    $form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
    $form.BackColor = [System.Drawing.Color]::FromArgb(246, 247, 251)
    $form.ForeColor = [System.Drawing.Color]::FromArgb(28, 41, 69)
    $form.Font = New-Object System.Drawing.Font('Microsoft YaHei UI', 10)
    $script:form = $form

    $brand = New-Object System.Windows.Forms.Label
    $brand.AutoSize = $false
    $brand.Text = '苍鹭 · Blue Heron'
    $brand.Font = New-Object System.Drawing.Font('Microsoft YaHei UI', 17, [System.Drawing.FontStyle]::Bold)
    $brand.ForeColor = $accent
    Set-T31Bounds $brand 30 18 300 46
    $form.Controls.Add($brand)

    $script:subtitleLabel = Add-Label $form '' 30 70 420 25
    $script:localizedControls.Remove($script:subtitleLabel)

    $link = New-Object System.Windows.Forms.LinkLabel
    $link.AutoSize = $false
    $link.Text = 'v' + $script:T31ClientVersion + ' · ' + (T '客户端更新')
    $link.LinkColor = New-T31Color '#1D4ED8'
    Set-T31Bounds $link 450 76 200 23
    $link.Add_LinkClicked({ Invoke-T31Handler { Open-T31Site '/#downloads' } })
    $form.Controls.Add($link)

    $script:languageLabel = Add-Label $form '语言' 330 17 320 25
    $script:languageBox = Add-List $form 330 43 320 30
    $script:languageBox.Add_SelectedIndexChanged({ Invoke-T31Handler { Select-Language } })

    $login = New-Object System.Windows.Forms.Panel
    Set-T31Bounds $login 0 105 680 380
    $form.Controls.Add($login)
    $script:loginPage = $login
    [void](Add-Label $login '服务器地址' 30 0 620 25)
    $script:serverBox = Add-Box $login 30 28 620 30
    [void](Add-Label $login '账号' 30 75 620 25)
    $script:userBox = Add-Box $login 30 103 620 30
    [void](Add-Label $login '密码' 30 150 620 25)
    $script:passwordBox = Add-Box $login 30 178 620 30 -Password
    $script:loginButton = Add-Button $login '登录' 30 235 620 44
    $script:loginButton.Add_Click({ Invoke-T31Handler { Invoke-T31Login } })
    $script:registerButton = Add-Button $login '注册账号' 30 295 620 44
    $script:registerButton.Add_Click({ Invoke-T31Handler { Open-T31Site '/user_login#register' } })

    $vpn = New-Object System.Windows.Forms.Panel
    Set-T31Bounds $vpn 0 105 680 480
    $vpn.Visible = $false
    $form.Controls.Add($vpn)
    $script:vpnPage = $vpn
    $script:usageLabel = Add-Label $vpn '正在读取服务端用量…' 30 0 620 135
    $script:localizedControls.Remove($script:usageLabel)
    [void](Add-Label $vpn '流量与并发均按账号所有设备合计，约 2 秒刷新' 30 140 620 55)
    [void](Add-Label $vpn '选择出口 IP' 30 200 620 25)
    $script:exitList = Add-List $vpn 30 230 620 32
    $script:exitList.Add_SelectedIndexChanged({ Invoke-T31Handler { Update-Controls } })
    $script:connectButton = Add-Button $vpn '连接' 30 280 300 44
    $script:connectButton.Add_Click({ Invoke-T31Handler { Invoke-T31Connect } })
    $script:disconnectButton = Add-Button $vpn '断开' 350 280 300 44
    $script:disconnectButton.Add_Click({ Invoke-T31Handler { [void](Request-T31Disconnect) } })
    $script:refreshButton = Add-Button $vpn '刷新出口和用量' 30 340 620 44
    $script:refreshButton.Add_Click({ Invoke-T31Handler { Start-Dashboard } })
    $script:topUpButton = Add-Button $vpn 'USDT 充值' 30 400 300 44
    $script:topUpButton.Add_Click({ Invoke-T31Handler { Show-Payment } })
    $script:logoutButton = Add-Button $vpn '退出登录' 350 400 300 44
    $script:logoutButton.Add_Click({ Invoke-T31Handler { Invoke-T31Logout } })

    $script:statusLabel = Add-Label $form '' 30 595 620 62
    $script:localizedControls.Remove($script:statusLabel)
    $script:statusLabel.ForeColor = $accent
    $script:logBox = Add-Box $form 30 665 620 100 -Multiline

    # Keyboard: Enter signs in (the login button only acts while its page is shown and it is
    # enabled); the tab order follows the layout from the top; the focus starts in the login
    # page's first empty box, or in the exit list when a saved sign-in opens the VPN page.
    $form.AcceptButton = $script:loginButton
    $order = 0
    foreach ($control in @($script:languageBox, $link, $login, $vpn, $script:logBox)) { $control.TabIndex = $order++ }
    $order = 0
    foreach ($control in @($script:serverBox, $script:userBox, $script:passwordBox, $script:loginButton, $script:registerButton)) { $control.TabIndex = $order++ }
    $form.Add_Shown({
            Invoke-T31Handler {
                if ($script:signedInPage) { [void]$script:exitList.Focus() } else { Set-T31LoginFocus }
            }
        })

    $form.Add_FormClosing({ param($source, $closing) Invoke-T31Handler { Invoke-T31WindowClosing $closing } })

    # Each control's name is that of its variable, for tools that read the window's state.
    foreach ($name in @('subtitleLabel', 'languageLabel', 'languageBox', 'loginPage', 'serverBox', 'userBox',
            'passwordBox', 'loginButton', 'registerButton', 'vpnPage', 'usageLabel', 'exitList', 'connectButton',
            'disconnectButton', 'refreshButton', 'topUpButton', 'logoutButton', 'statusLabel', 'logBox')) {
        (Get-Variable -Scope Script -Name $name).Value.Name = $name
    }
    Set-T31Scaling $form
    return $form
}

function New-T31PaymentDialog {
    $dialog = New-Object System.Windows.Forms.Form
    $dialog.Text = 'Blue Heron · ' + (T '余额与套餐')
    $dialog.ClientSize = New-Object System.Drawing.Size(660, 780)
    $dialog.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterParent
    $dialog.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
    $dialog.MaximizeBox = $false
    $dialog.MinimizeBox = $false
    $dialog.ShowInTaskbar = $false
    $dialog.BackColor = [System.Drawing.Color]::FromArgb(246, 247, 251)
    $dialog.Font = $script:form.Font
    $dialog.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    $dialog.RightToLeftLayout = $false
    $ui = @{ Dialog = $dialog }
    $ui.Balance = Add-Label $dialog '账户余额' 24 16 610 28 -Once
    $ui.Hint = Add-Label $dialog '充值到账后存入余额，购买套餐从余额扣款，余额不能提现。' 24 49 610 52 -Once
    $ui.Amounts = Add-List $dialog 24 108 300 32
    $ui.TopUp = Add-Button $dialog '创建充值订单' 340 103 294 40 -ColorKey 'USDT 充值' -Once
    $ui.TopUp.Enabled = $false
    $ui.Address = Add-Box $dialog 24 158 610 30
    $ui.Address.ReadOnly = $true
    $ui.Copy = Add-Button $dialog '复制地址' 24 201 294 38 -Once
    $ui.Copy.Enabled = $false
    $ui.Reload = Add-Button $dialog '刷新' 340 201 294 38 -Once
    $ui.Plans = Add-List $dialog 24 259 610 35
    $ui.Buy = Add-Button $dialog '购买套餐' 24 304 610 40 -ColorKey 'USDT 充值' -Once
    $ui.Buy.Enabled = $false
    $ui.Details = Add-Box $dialog 24 360 610 320 -Multiline
    $ui.Details.BackColor = [System.Drawing.Color]::White
    $ui.Result = Add-Label $dialog '' 24 697 610 65 -Once
    # Names for tools that read the dialog's state, as in the main window.
    $dialog.Name = 'paymentDialog'
    foreach ($name in @('Balance', 'Hint', 'Amounts', 'TopUp', 'Address', 'Copy', 'Reload', 'Plans', 'Buy', 'Details', 'Result')) {
        $ui[$name].Name = 'pay' + $name
    }
    Set-T31Scaling $dialog
    return $ui
}

# The payment dialog, modal over the main window; nothing without a password in memory.
function Show-Payment {
    if ([string]::IsNullOrEmpty($script:passwordText)) { return }
    $password = $script:passwordText
    $ui = New-T31PaymentDialog
    $timer = $null
    try {
        $script:pay = New-T31PaymentState -Password $password -Server $script:serverBox.Text -User $script:userBox.Text -StorePath $script:requestsPath -Ui $ui
        $ui.Reload.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentLoad $script:pay 'refresh' } })
        $ui.TopUp.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentTopUp $script:pay } })
        $ui.Buy.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentBuy $script:pay } })
        $ui.Copy.Add_Click({ Invoke-T31Handler { Invoke-T31PaymentCopy $script:pay } })
        $timer = New-Object System.Windows.Forms.Timer
        $timer.Interval = 200
        $timer.Add_Tick({ Invoke-T31Handler { Invoke-T31PaymentTick $script:pay } })
        $timer.Start()
        Invoke-T31PaymentLoad $script:pay 'refresh'
        [void]$ui.Dialog.ShowDialog($script:form)
    } finally {
        if ($null -ne $timer) {
            $timer.Stop()
            $timer.Dispose()
        }
        if ($null -ne $script:pay) { Stop-T31PaymentWorker $script:pay }
        $script:pay = $null
        $ui.Dialog.Dispose()
    }
}

# ---------------------------------------------------------------------------------------------

# The window's state at start: signed out, no workers, not connected.
function Initialize-T31State {
    $script:passwordText = ''
    $script:account = $null
    $script:authenticated = $false
    $script:nextRetry = $script:T31Never
    $script:statusSource = '未连接'
    $script:dashboardProc = $null; $script:dashboardInput = $null; $script:dashboardLine = $null; $script:dashboardErr = $null
    $script:proc = $null; $script:procInput = $null; $script:outLine = $null; $script:errLine = $null
    $script:stopReason = ''
    $script:saveLogin = $false
    $script:closeAfterDisconnect = $false
    $script:signedInPage = $false
}

if ($T31WindowLogicOnly) { return }

$ErrorActionPreference = 'Stop'
# DPI-aware before any window exists: Windows then draws the window at the display's own scale
# (Set-T31Scaling scales the layout) instead of stretching a 96-DPI bitmap, which blurs every text
# at 125 % and more. System-aware (the primary display's scale); SetProcessDPIAware where
# SetProcessDpiAwarenessContext is missing (before Windows 10 1703).
try {
    Add-Type -Namespace T31 -Name Dpi -MemberDefinition @'
[System.Runtime.InteropServices.DllImport("user32.dll")] public static extern bool SetProcessDPIAware();
[System.Runtime.InteropServices.DllImport("user32.dll")] public static extern bool SetProcessDpiAwarenessContext(System.IntPtr context);
'@
    $aware = $false
    try { $aware = [T31.Dpi]::SetProcessDpiAwarenessContext([System.IntPtr](-2)) } catch { }
    if (-not $aware) { [void][T31.Dpi]::SetProcessDPIAware() }
} catch {
}
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type -AssemblyName System.Security
[System.Windows.Forms.Application]::EnableVisualStyles()
$script:exePath = $env:T31_GUI_EXE
if ([string]::IsNullOrEmpty($script:exePath)) { throw 'GUI executable was not provided.' }
$script:connectExePath = Get-T31ConnectExe $script:exePath $env:T31_GUI_TEST_CONNECT_EXE

# The window's files live in the administrators' folder that the launcher made and named in
# T31_GUI_STATE (C:\ProgramData\T31\gui\<user SID>): the user's own folder could hold links planted
# under their names. Started without the launcher (and its rights), the window keeps them in the
# user's folder.
$script:stateDir = $env:T31_GUI_STATE
if ([string]::IsNullOrEmpty($script:stateDir)) {
    $script:stateDir = [System.IO.Path]::Combine([System.Environment]::GetFolderPath('LocalApplicationData'), 'T31')
}
[void][System.IO.Directory]::CreateDirectory($script:stateDir)
$script:clientConfigPath = [System.IO.Path]::Combine($script:stateDir, 'client.json')
# The configuration the workers get on their standard input: set when the dashboard starts.
$script:workerConfig = ''
$script:loginPath = [System.IO.Path]::Combine($script:stateDir, 'login.dat')
$script:requestsPath = [System.IO.Path]::Combine($script:stateDir, 'wallet-requests.json')
Initialize-Language -StateFolder $script:stateDir

$script:localizedControls = New-Object System.Collections.ArrayList
$script:retired = New-Object System.Collections.ArrayList
$script:proxyItems = @()
$script:pay = $null
$script:pagesMirrored = $false
$form = New-T31MainWindow
$script:exeConfigPath = [System.IO.Path]::Combine([System.IO.Path]::GetDirectoryName($script:exePath), 'client.json')
# Its key is used only when the launcher found that no one but administrators can replace it.
$script:exeKeySource = ''
if ($env:T31_GUI_EXE_CONFIG_TRUSTED -ceq '1') { $script:exeKeySource = $script:exeConfigPath }
$script:serverBox.Text = Get-T31ServerValue $script:T31SiteUrl @($script:exeConfigPath, $script:clientConfigPath)

Initialize-T31State
Show-Page $false

Fill-LanguageChooser

Restore-T31SignIn

Apply-Language
Update-Controls
$script:timer = New-Object System.Windows.Forms.Timer
$script:timer.Interval = 150
$script:timer.Add_Tick({ Invoke-T31Handler { Invoke-T31MainTick } })
$script:timer.Start()
try {
    [void]$form.ShowDialog()
} finally {
    $script:timer.Stop()
    $script:timer.Dispose()
    $script:passwordText = ''
}
